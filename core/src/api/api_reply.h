// What the endpoints make of the forum's reply wrapper (ApiResponse): the
// payload, or the forum's refusal (a bare message or its error object) as
// an error whose text carries the forum's own words.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "core/src/api/request.h"
#include "core/src/models/api/models.h"

namespace orvel::core::api {

namespace wire = ::orvel::core::models::api;

// The forum's refusal in its own words: the message, or the error object's
// `error` text (its `success` is not looked at); nothing for a payload.
template <typename T>
const std::string* refusal_text(const wire::ApiResponse<T>& reply) {
  if (const auto* m = std::get_if<wire::ApiMessage>(&reply)) return &m->text;
  if (const auto* e = std::get_if<wire::ApiError>(&reply)) return &e->error;
  return nullptr;
}

// The payload, or "API error: " and the refusal's text.
template <typename T>
base::Result<T> take_payload(wire::ApiResponse<T> reply) {
  if (const std::string* refused = refusal_text(reply)) return base::make_error("API error: " + cut_forum_text(*refused));
  return std::move(std::get<T>(reply));
}

}  // namespace orvel::core::api
