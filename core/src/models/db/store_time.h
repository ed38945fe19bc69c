// The store's time text and the forum's placeholder names.
//
// Every time the store keeps is text of the form "%Y-%m-%d %H:%M:%S", the
// civil time at the fixed offset UTC+08:00 in whole seconds (for example
// "2024-03-05 21:07:09"); such texts sort in time order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvel::core::models::db {

using StoreInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant as store text; fractions of a second are dropped.
std::string format_store_time(StoreInstant t);

// Reads a trimmed text: RFC 3339 (date, "T" or a blank, time with an
// optional fraction, then "Z" or an offset) as that instant, else
// "%Y-%m-%d %H:%M:%S" as civil time at UTC+08:00. An empty or unreadable
// text gives the Unix epoch. Never fails.
StoreInstant parse_store_time(std::string_view text);

// The forum writes these when a post has no title or name; the store keeps
// them as "" and gives them back when a stored post is shown.
inline constexpr std::string_view kPlaceholderTitle = "无标题";
inline constexpr std::string_view kPlaceholderName = "无名氏";

// "" for the placeholder itself, else the text unchanged.
std::string stored_title(std::string_view title);
std::string stored_name(std::string_view name);
// The placeholder for "", else the text unchanged.
std::string shown_title(std::string_view title);
std::string shown_name(std::string_view name);

}  // namespace orvel::core::models::db
