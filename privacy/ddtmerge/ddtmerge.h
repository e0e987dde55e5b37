// Merging of two DDT contexts by the fixed precedence rules of the data-
// governance attributes: the more restrictive confidentiality, the more
// specific semantic context, the union of sources and dataset tags, and the
// strongest acceptance and health answers of the search part.
//
//   DDTContext merged = ddtmerge::MergeDDTContext(&received, &mine);
#pragma once

#include "privacy/data_governance/attributes/proto/ddt.pb.h"

namespace zb::ddtmerge {

using DDTContext = ::privacy::data_governance::attributes::DDTContext;

// A new context: `existing` with every field that `incoming` sets merged in.
// Neither argument changes. A null argument is an absent context: the result
// is a copy of the other one (empty when both are absent), so an absent side
// never wipes the labels of the present one.
//
// A confidentiality or semantic context outside the known order never
// collapses the result to UNDEFINED: an unknown incoming number keeps the
// existing value, and a known incoming value wins over an unknown existing
// one, so a peer cannot erase a stricter label by sending an unknown number
// first. Two unknown numbers keep the existing one.
DDTContext MergeDDTContext(const DDTContext* incoming, const DDTContext* existing);

void Init();

}  // namespace zb::ddtmerge
