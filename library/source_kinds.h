#pragma once
// The three source kinds in their fixed order of processing, logging and display.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct SourceKind {
  std::string_view key;    // form-field name, file stem and JSON key
  std::string_view label;  // shown to users
  std::array<std::string_view, 1> extensions;
};

inline constexpr std::array<SourceKind, 3> REQUIRED_FILES{{
    {"merge", "1.合并汇总单", {".xlsx"}},
    {"record", "2.备案总表", {".xlsx"}},
    {"purchase", "3.采购订单明细", {".xlsx"}},
}};

// The kind with this key, or nullptr.
inline const SourceKind* find_source_kind(std::string_view key) {
  for (const auto& kind : REQUIRED_FILES)
    if (kind.key == key) return &kind;
  return nullptr;
}

}  // namespace tarnwick
