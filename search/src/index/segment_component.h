// The files of one segment, named after its id (32 lowercase hex digits):
//
//   <id>.idx         postings, a composite file of per-field sections
//   <id>.pos         positions, a composite file (absent when no field has any)
//   <id>.fast        fast-field columns
//   <id>.fieldnorm   field norms, a composite file
//   <id>.term        term dictionaries, a composite file
//   <id>.store       the document store
//   <id>.<opstamp>.del   the alive documents as of that delete opstamp (0
//                        when the segment has no deletes record)
//
// Every one of them ends with the common footer and is opened through the
// managed directory, which checks and strips it.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "search/src/index/index_meta.h"

namespace sorvik {

enum class SegmentComponent : std::uint8_t { Postings, Positions, FastFields, FieldNorms, Terms, Store, Delete };

inline constexpr std::array<SegmentComponent, 7> kAllSegmentComponents = {
    SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store,
    SegmentComponent::Delete,
};

// The file name of a component of a segment; delete_opstamp names the
// deletes file only.
std::string relative_path(const SegmentId& id, SegmentComponent component, Opstamp delete_opstamp = 0);
// The same for the segment of the record, its deletes' opstamp included.
std::string relative_path(const InnerSegmentMeta& meta, SegmentComponent component);
// All seven file names, the deletes file included even when the segment has
// none: garbage collection treats them all as living.
std::set<std::string> list_files(const InnerSegmentMeta& meta);

}  // namespace sorvik
