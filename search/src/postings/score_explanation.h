// How a query arrived at the score of one document: a small tree of
// described values. Scorers build it; nothing reads it but people.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvik {

struct ScoreExplanation {
  std::string description;
  float value = 0;
  std::optional<std::vector<ScoreExplanation>> details;  // absent until the first child
  std::optional<std::vector<std::string>> context;       // absent until the first line

  ScoreExplanation(std::string description, float value) : description(std::move(description)), value(value) {}

  void add_detail(ScoreExplanation child) {
    if (!details) details.emplace();
    details->push_back(std::move(child));
  }
  // A child without children of its own.
  void add_const(std::string child_description, float child_value) {
    add_detail(ScoreExplanation(std::move(child_description), child_value));
  }
  void add_context(std::string line) {
    if (!context) context.emplace();
    context->push_back(std::move(line));
  }
};

}  // namespace sorvik
