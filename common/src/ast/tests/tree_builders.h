// Short builders for the trees the post-content tests spell out by hand.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/src/ast/ast.h"

namespace orvel::common::tree_builders {

inline ASTNode tx(std::string text) { return ASTNode::text(std::move(text)); }

inline ASTNode el(std::string tag, std::vector<ASTNode> children = {}, PropertyMap props = {}) {
  return ASTNode::element(std::move(tag), std::move(props), std::move(children));
}

}  // namespace orvel::common::tree_builders
