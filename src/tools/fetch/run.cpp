// A call of the fetch tool: validate, build the client, run the loop, format.
#include <utility>

#include "tools/fetch/client.hpp"
#include "tools/fetch/fetch_tool.hpp"

namespace tarnwick::tools::fetch {

namespace {

AddressPolicy policy_of(const FetchTool& settings) {
  const bool hooked = settings.test_hooks && settings.test_hooks->allow_private;
  return AddressPolicy{settings.allow_private || hooked};
}

}  // namespace

asio::awaitable<Event> run(FetchTool settings, FetchArgs arguments, ToolContext context) {
  const AddressPolicy policy = policy_of(settings);
  auto url = validate_url(arguments.url, context.directives, policy);
  if (!url) co_return Event::tool_call_failed(std::move(url.error()));
  auto making = make_sender(settings);
  auto send = co_await std::move(making);
  if (!send) co_return Event::tool_call_failed(std::move(send.error()));
  auto fetching = fetch(std::move(*url), settings.impersonate, context.directives, policy, *send);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return Event::tool_call_failed(std::move(fetched.error()));
  if (const auto* notice = std::get_if<RedirectNotice>(&*fetched))
    co_return Event::tool_call_finished(redirect_text(*notice));
  const auto& page = std::get<Page>(*fetched);
  co_return Event::tool_call_finished(format_output(arguments.url, page.status, page.content_type,
                                                    page.size, page.text, arguments.max_length));
}

Tool FetchTool::to_tool() const {
  static const SchemaPtr schema = [] {
    auto compiled = Schema::create(tool_schema_document());
    return compiled ? *compiled : SchemaPtr();
  }();
  Tool tool = Tool::create("fetch");
  tool.description(tool_description());
  // The fixed document always compiles; should it not, the framework's any-object schema stays.
  if (schema) tool.schema(schema);
  tool.concurrent = true;
  tool.timeout =
      timeout ? ToolTimeout::fixed(*timeout) : ToolTimeout::fixed(std::chrono::seconds(60));
  FetchTool settings = *this;
  // Only its own time limit ends a fetch: the run's draining does not.
  tool.handler_with_context<FetchArgs>([settings](FetchArgs arguments, ToolContext context) {
    return run(settings, std::move(arguments), std::move(context));
  });
  return tool;
}

}  // namespace tarnwick::tools::fetch
