// Tessary::render_prompt: the template renderer reading results from this session.
#include "agents/tasks/tessary.hpp"

namespace tarnwick {
namespace {

class SessionResults final : public prompts::prompt::ResultSource {
 public:
  explicit SessionResults(const Tessary& tessary) : tessary_(tessary) {}
  std::vector<Task> result_tasks(const query::Query& query) const override {
    return tessary_.result_tasks(query);
  }
  std::filesystem::path get_dir() const override { return tessary_.get_dir(); }

 private:
  const Tessary& tessary_;
};

}  // namespace

std::expected<std::string, prompts::prompt::RenderError> Tessary::render_prompt(
    std::string_view template_text, const prompts::prompt::Values& values) const {
  // One copy of the shared values per render, so a value set meanwhile is not half seen.
  return prompts::prompt::render_prompt(template_text, values, template_values(),
                                        SessionResults(*this));
}

}  // namespace tarnwick
