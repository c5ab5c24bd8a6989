// The demo: what tarnwick can do so far, printed for a newcomer.
#include <cstdio>

#include "json/json.hpp"

int main() {
  using tarnwick::Json;
  Json task = tarnwick::json::parse(R"({"question": "What is 6 times 7?", "tries": 1})").value();
  std::printf("A task input, as tarnwick stores it (keys sorted, two-space indent):\n%s\n",
              tarnwick::json::pretty(task).c_str());
  return 0;
}
