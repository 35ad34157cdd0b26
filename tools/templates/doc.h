#pragma once
// Building blocks shared by the template documents: the trading parties, the letterhead,
// titles, labelled fields, the item table with its total row, and signature blocks.
#include "generator/sheet_fill.h"
#include "tools/templates/book.h"

#include <string>
#include <vector>

namespace tarnwick::templates {

struct Company {
  std::string name_en, name_zh, address_en, address_zh, contact, registration;
};

// The Hong Kong exporter that sells to every port's importer.
const Company& seller();
// The bonded-zone importer of a port: "shanghai", "ningbo", "zhengzhou", "qingbaijiang",
// "huangpu".
const Company& buyer(const std::string& port);
// The seller's bank line for contracts.
extern const char* const SELLER_BANK;
// The agreement sentence that opens the terms of a sales contract.
extern const char* const CONTRACT_AGREEMENT;

// Base styles.
Style body();                 // 10 pt CJK, left, vertically centred
Style small();                // 9 pt
Style heading_cell();         // bold table heading, boxed, shaded, wrapped, centred
Style label();                // bold 9 pt field label
Style value_line();           // 9 pt value with a hairline underline

// What a table column holds; decides its number format, font and alignment.
// Code columns (SKU, barcode) shrink long texts to fit their cell; Orders columns (purchase-order
// numbers, several joined by "&") wrap instead, so that a long list stays legible.
enum class Kind { Index, Code, Orders, Text, Short, Qty, Price, Amount, Weight, Free };

struct Column {
  int col;
  std::string zh, en;
  double width;
  Kind kind;
  std::string row_formula = {};  // per-row formula, "{r}" stands for the row number
};

// The item table of a sheet of a population's template (0-based sheet index in the
// population's order): the rows, total row, label column and sums that the table is built on.
const gen::SheetFill& layout_sheet(std::string_view population, std::size_t index);

struct Table {
  // Data rows, total row, label column and sum columns; the headings go in the row above the
  // first data row.
  const gen::SheetFill& layout;
  std::vector<Column> columns;   // left to right, the whole column span
  std::string label_text;        // what the template shows before an export writes its own
  std::vector<std::pair<int, int>> total_merges;  // column ranges merged in the total row
  // A column the item rows leave blank (marks, carton numbers) whose first two data rows
  // form one merged block, as hand-kept templates often have; 0 = none.
  int data_merge_col = 0;
  std::string data_merge_text = {};
};

// Column widths (amount columns wide enough for a billion), headings, data rows (their height
// follows their wrapped texts; the last one has a closing border, since rows added after it
// copy it) and the total row with template sums.
void build_table(Sheet& sh, const Table& t);
Style data_style(Kind kind);
Style total_style(Kind kind);

// Letterhead: seller's English name, Chinese name and address, contact line (3 rows).
void letterhead(Sheet& sh, int row, int c1, int c2);
void title(Sheet& sh, int row, int c1, int c2, const std::string& text);
// A label merged over [c1, c2] and a value merged over [v1, v2].
void field(Sheet& sh, int row, int c1, int c2, const std::string& text, int v1, int v2,
           const std::string& value = "", const Style* value_style = nullptr);
// A party block: header line and four lines of names and addresses, over [c1, c2].
void party(Sheet& sh, int row, int c1, int c2, const std::string& caption, const Company& co);
// A signature block over [c1, c2]: "For and on behalf of", the company, a signing line and
// the caption under it (5 rows).
void signature(Sheet& sh, int row, int c1, int c2, const std::string& role, const Company& co);
// The standard contract clauses (packing, insurance, inspection, force majeure,
// arbitration), one row each; returns the row after them.
int contract_clauses(Sheet& sh, int row, int c1, int c2);
// A line below a total row whose formula joins text literals and TEXT(total cell, format)
// parts; the cached result is what the formula gives while the totals are still zero.
void summary_line(Sheet& sh, int row, int c1, int c2, const std::string& formula,
                  const Style& style);
// A paragraph of text merged over [c1, c2] and `rows` rows, wrapped.
void paragraph(Sheet& sh, int row, int c1, int c2, const std::string& text, int rows = 1,
               double height = 0, const Style* style = nullptr);

}  // namespace tarnwick::templates
