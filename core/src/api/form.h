// Request bodies and queries in the two forms the forum reads.
//
// URL-encoded form (queries and bodies), as browsers send forms:
//   form    := pair ("&" pair)*
//   pair    := encoded-name "=" encoded-value
//   encoded := each byte of the UTF-8 text: A-Z a-z 0-9 "*" "-" "." "_" as
//              they are, a space as "+", every other byte as "%XX" (upper
//              case hexadecimal)
//
// Multipart form (bodies with a file), one part per field in order:
//   body    := ("--" boundary CRLF part-head CRLF data CRLF)* "--" boundary "--" CRLF
//   part-head := "Content-Disposition: form-data; name=\"" name "\""
//                [ "; filename=\"" file-name "\"" ]
//                [ CRLF "Content-Type: " type ] CRLF
// Quotes, CR and LF in a name or file name are written as %22, %0D and %0A
// so that they cannot end the header. The boundary is random and checked
// not to occur in any of the data.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::core::api {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// The URL-encoded form of the pairs.
std::string encode_form(const FormPairs& pairs);

// `url` with the pairs appended to its query ("?" or "&" as needed).
std::string with_query(std::string_view url, const FormPairs& pairs);

struct FormFile {
  std::string field;      // the part's name
  std::string file_name;  // sent as it is (quotes and line breaks escaped)
  std::string content_type;
  std::string bytes;
};

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};

// The text fields in order, then the file.
MultipartBody encode_multipart(const FormPairs& fields, const FormFile& file);

}  // namespace orvel::core::api
