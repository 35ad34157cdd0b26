#pragma once
// Internal state of Workbook and Worksheet, shared by workbook.cpp and worksheet.cpp.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "xlsx/styles.h"
#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace detail {

struct RowEntry {
  pugi::xml_node node;
  std::map<int, pugi::xml_node> cells;  // column -> <c>
};

struct ColumnStyle {
  int first = 0, last = 0;
  std::uint32_t style = 0;
};

}  // namespace detail

struct Worksheet::Impl {
  Workbook::Impl* book = nullptr;
  std::string name;
  std::string part;
  std::unique_ptr<pugi::xml_document> doc;
  std::string p;  // element name prefix of the part ("" or "x:")
  pugi::xml_node root;
  pugi::xml_node sheet_data;  // absent for chartsheets
  std::map<int, detail::RowEntry> rows;
  std::vector<CellRange> merges;
  std::vector<detail::ColumnStyle> column_styles;
  bool dirty = false;
  bool merges_dirty = false;
  // Parts anchored to this sheet's rows: drawings (images, charts), comments and their VML.
  std::vector<std::string> drawing_parts, comment_parts, vml_parts;
  std::vector<std::string> table_parts;  // tables (list objects) on this sheet

  // Why the sheet could not be read; such a sheet throws this when it is used.
  std::optional<PackageError> load_error;
  Worksheet& usable(Worksheet& self) const {
    if (load_error) throw *load_error;
    return self;
  }

  std::string el(const char* local) const { return p + local; }
  // The error for a fault at `node` of this sheet's part.
  PackageError error_at(pugi::xml_node node, const std::string& reason) const;
  void load(OpenMode mode);

  pugi::xml_node find_cell(int row, int column) const;
  detail::RowEntry& ensure_row(int row);
  pugi::xml_node ensure_cell(int row, int column);
  std::uint32_t default_style(int row, int column) const;
  std::uint32_t style_of(int row, int column) const;
  void apply_style(int row, int column, std::uint32_t xf);
  const CellRange* covering_merge(int row, int column) const;
  void check_cell(int row, int column) const;

  // Row insertion on sheet `target` seen from this sheet (`on_sheet`: this is the target).
  void shift_references(const std::string& target, bool on_sheet, int row, int count);
  void move_rows(int row, int count);
  // Drawing anchors, comment positions, note shapes and table ranges follow their rows.
  void move_anchored_parts(int row, int count);

  // Dimension, merged ranges and row hints brought up to date before saving.
  void prepare_save();
};

struct Workbook::Impl {
  std::unique_ptr<Package> package;
  OpenMode mode = OpenMode::Edit;
  std::string workbook_part;
  std::unique_ptr<pugi::xml_document> workbook_doc;
  std::string wp;  // element prefix of workbook.xml
  bool workbook_dirty = false;
  std::string rels_part;
  std::unique_ptr<pugi::xml_document> rels_doc;
  std::unique_ptr<detail::Styles> styles;
  std::vector<std::string> shared_strings;
  std::string calc_chain_part;  // empty when the package has none
  bool date1904 = false;
  std::vector<std::unique_ptr<Worksheet>> sheets;
  // Chart parts of every sheet's drawings: their series refer to cells by formula.
  std::vector<std::string> chart_parts;
  // Text of other parts changed by edits (drawings, comments), written on save.
  std::map<std::string, std::string> edited_parts;
  std::string part_text(const std::string& part) const;
  // Parses a part (as edited so far), lets `edit` change it and keeps the result when `edit`
  // returns true.
  void edit_part(const std::string& part, const std::function<bool(pugi::xml_document&)>& edit);
  // Chart series formulas follow rows inserted into `sheet`.
  void shift_chart_references(const std::string& sheet, int row, int count);

  std::string relationship_target(const std::string& type_suffix) const;
};

}  // namespace tarnwick::xlsx
