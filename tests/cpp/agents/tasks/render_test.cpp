// Tessary::render_prompt: template values and result expressions over a real session.
#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"
#include "agents/tasks/tessary_support.hpp"
#include "prompts/context.hpp"

namespace tarnwick {
namespace {

using testing::TessaryTest;

class RenderPromptTest : public TessaryTest {};

// Placeholders are filled from two sources, the values passed with the call and those set on the
// session, while result expressions look among the session's tasks. The finished research task is
// there for those expressions to find.
TEST_F(RenderPromptTest, ValuesAndResultsComeFromTheSession) {
  tessary_->on_event([](auto&, auto&) {});
  tessary_->set_template("topic", "tides").set_template("tone", "plain");
  Task research(Json("research"));
  research.set_label(std::string("research"));
  const std::string id = tessary_->dispatch(research).value_or("");
  ASSERT_TRUE(tessary_->set_task_finished(id, Json{{"summary", "moon pulls water"}}).has_value());

  struct Case {
    const char* name;
    const char* tmpl;
    prompts::prompt::Values values;
    const char* rendered;
  } cases[] = {
      {"shared value", "Write about {{ topic }}.", {}, "Write about tides."},
      {"caller wins", "{{ topic }}", {{"topic", "waves"}}, "waves"},
      {"unknown kept", "{{ nothing }}", {}, "{{ nothing }}"},
      {"result path", "{{ result: task.label = research | summary }}", {}, "moon pulls water"},
      {"value in selector",
       "{{ result: task.label = {{ kind }} | summary }}",
       {{"kind", "research"}},
       "moon pulls water"},
  };
  // In the last case the inner kind placeholder has to be filled before the selector is read: it
  // becomes task.label = research, and the path summary then takes moon pulls water out of the
  // stored result.
  for (const auto& c : cases) {
    auto out = tessary_->render_prompt(c.tmpl, c.values);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, c.rendered) << c.name;
  }
}

// A string input is itself a template. With no values from the caller, the session's city is
// enough to turn it into Describe Lisbon. in the single text item of the reply.
TEST_F(RenderPromptTest, FirstUserReplyRendersATextInput) {
  tessary_->on_event([](auto&, auto&) {});
  tessary_->set_template("city", "Lisbon");
  Task task(Json("Describe {{ city }}."));
  auto reply = prompts::initial_reply(task, *tessary_, {});
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->content.size(), 1u);
  const auto* text = std::get_if<ReplyContent::Text>(&reply->content[0].value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "Describe Lisbon.");
}

}  // namespace
}  // namespace tarnwick
