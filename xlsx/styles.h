#pragma once
// The styles part: cell formats (cellXfs), number formats, fills. New formats are appended
// (or an identical existing one reused); an existing xf is never changed, so cells sharing
// it keep their look.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

namespace tarnwick::xlsx::detail {

class Styles {
 public:
  // Takes the parsed part, or nullptr to start from a minimal styles part.
  Styles(std::string part, std::unique_ptr<pugi::xml_document> doc);

  const std::string& part() const { return part_; }
  bool dirty() const { return dirty_; }
  bool created() const { return created_; }
  std::string serialize() const;

  std::size_t xf_count() const { return xfs_.size(); }
  std::uint32_t num_fmt_id(std::uint32_t xf) const;
  std::uint32_t font_id(std::uint32_t xf) const;
  std::uint32_t fill_id(std::uint32_t xf) const;
  std::uint32_t border_id(std::uint32_t xf) const;
  std::string format_code(std::uint32_t xf) const;
  bool is_date(std::uint32_t xf) const;
  std::optional<std::string> fill_argb(std::uint32_t xf) const;

  // Index of an xf equal to `xf` but for the named part.
  std::uint32_t with_number_format(std::uint32_t xf, std::string_view code);
  std::uint32_t with_solid_fill(std::uint32_t xf, std::string_view argb);
  // Number format, font, fill, border and alignment of `source`; the rest of `target`.
  std::uint32_t with_format_of(std::uint32_t target, std::uint32_t source);

 private:
  std::uint32_t number_format_xf(std::uint32_t xf, std::string_view code);
  std::uint32_t solid_fill_xf(std::uint32_t xf, std::string_view argb);
  std::uint32_t format_of_xf(std::uint32_t target, std::uint32_t source);
  // The derived xf for `memo`, computed once by `derive` and remembered.
  template <class Derive>
  std::uint32_t memoized(std::string memo, Derive derive) {
    if (auto it = derived_.find(memo); it != derived_.end()) return it->second;
    const std::uint32_t result = derive();
    derived_.emplace(std::move(memo), result);
    return result;
  }
  pugi::xml_node xf_node(std::uint32_t xf) const;
  std::uint32_t attr(std::uint32_t xf, const char* name) const;
  pugi::xml_node section(std::string_view name);
  std::uint32_t number_format_id(std::string_view code);
  std::uint32_t solid_fill_id(std::string_view argb);
  // Appends `candidate` (a detached copy built in scratch_) to cellXfs unless an equal xf
  // exists; returns the index used.
  std::uint32_t intern_xf(pugi::xml_node candidate);
  void build_xf_lookup();
  static std::string key_of(pugi::xml_node n);

  std::string part_;
  std::unique_ptr<pugi::xml_document> doc_;
  std::string p_;  // element name prefix
  pugi::xml_node cell_xfs_;
  std::vector<pugi::xml_node> xfs_;
  std::vector<pugi::xml_node> fills_;
  std::unordered_map<std::uint32_t, std::string> custom_formats_;
  std::uint32_t next_format_id_ = 164;
  std::unordered_map<std::string, std::uint32_t> xf_lookup_;
  // Results of earlier derivations ("kind|xf|argument" -> xf); xfs never change, so these
  // stay valid and spare rebuilding candidates when a whole data area is formatted.
  std::unordered_map<std::string, std::uint32_t> derived_;
  bool lookup_built_ = false;
  mutable std::vector<signed char> date_cache_;
  pugi::xml_document scratch_;
  bool dirty_ = false;
  bool created_ = false;
};

// Code of a built-in number format id, or "" when the id has none.
std::string_view builtin_format_code(std::uint32_t id);

}  // namespace tarnwick::xlsx::detail
