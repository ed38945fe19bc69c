/*
 * Builds HTTP request bodies and query strings. It produces URL-encoded form pairs, appends a
 * query to a URL, and builds a multipart/form-data body of fields plus one file, using a boundary
 * that occurs in none of the content.
 */
#include "core/src/api/form.h"

#include <fmt/format.h>

#include <random>

namespace orvel::core::api {
namespace {

// The bytes left unencoded in form data: letters, digits and * - . _.
bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// A space becomes '+' and any other byte becomes %XX in upper-case hex, so "a b&c" gives
// "a+b%26c".
void append_encoded(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (kept_as_is(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
}

// A name or file name inside a quoted header parameter.
std::string quoted_parameter(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Quote, CR and LF are percent-encoded so that a name cannot end the quoted string or the
    // header line.
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string random_boundary() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The boundary is the fixed prefix plus 24 characters drawn from a 62-character alphabet.
  std::string out = "----orvel";
  for (int i = 0; i < 24; ++i) out += kAlphabet[random() % kAlphabet.size()];
  return out;
}

}  // namespace

std::string encode_form(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

std::string with_query(std::string_view url, const FormPairs& pairs) {
  std::string out(url);
  const auto fragment = out.find('#');
  std::string tail;
  if (fragment != std::string::npos) {
    tail = out.substr(fragment);
    out.resize(fragment);
  }
  const auto question = out.find('?');
  if (question == std::string::npos) out += '?';
  else if (question + 1 != out.size() && out.back() != '&') out += '&';
  out += encode_form(pairs);
  return out + tail;
}

MultipartBody encode_multipart(const FormPairs& fields, const FormFile& file) {
  const auto occurs = [&](const std::string& boundary) {
    if (file.bytes.find(boundary) != std::string::npos) return true;
    for (const auto& [name, value] : fields) {
      if (value.find(boundary) != std::string::npos) return true;
    }
    return false;
  };
  // The boundary is drawn again until it occurs in neither the file bytes nor any field value.
  std::string boundary = random_boundary();
  while (occurs(boundary)) boundary = random_boundary();

  std::string body;
  for (const auto& [name, value] : fields) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, quoted_parameter(name));
    body += value;
    body += "\r\n";
  }
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                      boundary, quoted_parameter(file.field), quoted_parameter(file.file_name), file.content_type);
  body += file.bytes;
  body += fmt::format("\r\n--{}--\r\n", boundary);
  // The returned Content-Type value carries the boundary the body uses.
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace orvel::core::api
