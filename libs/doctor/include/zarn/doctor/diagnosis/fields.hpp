#pragma once
// How a detail record declares its JSON form, once: a static `fields()` listing, in key order, each key with its
// member and its rule. One writer (diagnosis/record_json.hpp) walks the list; nothing else repeats the keys.
//
//   struct CollectionFailureDetail {
//     std::string topic;
//     static constexpr auto fields() { return core::FieldList{field("topic", &CollectionFailureDetail::topic)}; }
//   };

#include <cstdint>
#include <string_view>

#include "zarn/core/field_list.hpp"

namespace zarn::doctor {

enum class Rule : std::uint8_t {
  Always,          // the key is always written
  OmitWhenAbsent,  // an empty std::optional leaves the key out
  NullWhenAbsent,  // an empty std::optional writes null
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Rule rule;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Rule rule = Rule::Always) {
  return {key, member, rule};
}

}  // namespace zarn::doctor
