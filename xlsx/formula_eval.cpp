// Formula evaluation over the editable workbook: each formula is parsed from the shared
// formula tokens into a small expression tree, the formula cells are ordered by their
// references (depth first, cycles marked), evaluated in that order and their results stored
// as cached values.
#include "xlsx/formula_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/cell_value.h"
#include "common/utf8.h"
#include "xlsx/formula_shift.h"
#include "xlsx/formula_tokens.h"
#include "xlsx/number_format.h"
#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace {

using formula::Ref;
using formula::Token;
using Reason = UnevaluatedFormula::Reason;

// Error values, by their text.
struct ErrorValue {
  // Views an entry of kErrorCodes or one of the constants below, so it always points at static
  // text.
  std::string_view code;
};
// These are the recognised error texts. error_of matches case-insensitively and returns the
// table's own spelling, so "#div/0!" yields "#DIV/0!".
const std::string_view kErrorCodes[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",
                                        "#NAME?", "#NUM!",   "#N/A"};
constexpr ErrorValue kDiv0{"#DIV/0!"};
constexpr ErrorValue kValueError{"#VALUE!"};
constexpr ErrorValue kNum{"#NUM!"};

std::optional<ErrorValue> error_of(std::string_view text) {
  for (std::string_view code : kErrorCodes) {
    if (utf8::iequals_ascii(text, code)) return ErrorValue{code};
  }
  return std::nullopt;
}

// A rectangle of cells on one sheet of the workbook.
struct Area {
  // Index in workbook order, as used by SheetIndex::find and Workbook::sheet_at.
  int sheet = 0;
  CellRange range;
};

// Values met while evaluating: a reference stays an Area until a scalar is needed.
using Value = std::variant<Empty, double, std::string, bool, ErrorValue, Area>;

// The formula is outside what the evaluator covers.
struct Unsupported {};
// The formula reads a formula cell that has no result.
struct Blocked {};

// The order matters: every operator from Eq onward is a comparison, and binary() tests op >=
// BinaryOp::Eq.
enum class BinaryOp { Add, Sub, Mul, Div, Pow, Concat, Eq, Ne, Lt, Le, Gt, Ge };
enum class Function { Sum, Round, If, Text };

// One node of a formula's expression tree. The parser appends children before their parent, and
// parentheses add no node of their own.
struct Expr {
  enum class Kind { Number, String, Bool, Error, Reference, Missing, Negate, Identity, Percent,
                    Binary, Call };
  Kind kind = Kind::Number;
  double number = 0;
  std::string text;
  bool boolean = false;
  ErrorValue error{};
  Area area;
  BinaryOp op = BinaryOp::Add;
  Function function = Function::Sum;
  std::vector<int> args;  // operands or arguments, as indexes into the formula's expressions
};

// A workbook's sheet names, for the sheet prefixes of references.
struct SheetIndex {
  std::vector<std::string> names;
  // Returns the first sheet whose name matches by formula::same_sheet_name, or -1 when none does.
  int find(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (formula::same_sheet_name(names[i], name)) return static_cast<int>(i);
    }
    return -1;
  }
};

// A recursive-descent parser with binding powers. It appends the nodes of one formula to the
// caller's vector and throws Unsupported for any construct outside numbers, strings, booleans,
// error literals, references, the listed operators, and SUM, ROUND, IF and TEXT.
class Parser {
 public:
  Parser(std::string_view text, int sheet, const SheetIndex& sheets, std::vector<Expr>& exprs)
      : sheet_(sheet), sheets_(sheets), exprs_(exprs) {
    formula::for_each_token(text, [&](const Token& t) {
      // Single space, LF and CR tokens are dropped, so "1 + 2" parses the same as "1+2".
      if (t.kind == Token::Kind::Char && (t.text == " " || t.text == "\n" || t.text == "\r")) {
        return;
      }
      tokens_.push_back(t);
    });
  }

  int parse() {
    int root = expression(0);
    // Tokens left over, as in "1)", mean the formula was not one expression.
    if (pos_ != tokens_.size()) throw Unsupported{};
    return root;
  }

 private:
  // The binding powers are 1 for comparisons, 2 for &, 3 for + and -, 4 for * and /, 5 for ^, 6
  // for a prefix sign and 7 for %.
  static constexpr int kPrefixPower = 6;
  static constexpr int kPercentPower = 7;

  const Token* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool peek_char(std::string_view c, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == Token::Kind::Char && t->text == c;
  }
  void expect_char(std::string_view c) {
    if (!peek_char(c)) throw Unsupported{};
    ++pos_;
  }
  int add(Expr e) {
    exprs_.push_back(std::move(e));
    return static_cast<int>(exprs_.size()) - 1;
  }

  // The binary operator at the current token, its binding power and its length in tokens.
  bool binary_at(BinaryOp& op, int& power, std::size_t& length) const {
    const Token* t = peek();
    if (!t || t->kind != Token::Kind::Char) return false;
    length = 1;
    const std::string_view c = t->text;
    if (c == "<" || c == ">" || c == "=") {
      power = 1;
      // "<=", "<>" and ">=" arrive as two single-character tokens; length tells the caller how
      // many tokens to skip.
      if (c == "<" && peek_char("=", 1)) op = BinaryOp::Le, length = 2;
      else if (c == "<" && peek_char(">", 1)) op = BinaryOp::Ne, length = 2;
      else if (c == ">" && peek_char("=", 1)) op = BinaryOp::Ge, length = 2;
      else op = c == "<" ? BinaryOp::Lt : c == ">" ? BinaryOp::Gt : BinaryOp::Eq;
      return true;
    }
    if (c == "&") op = BinaryOp::Concat, power = 2;
    else if (c == "+") op = BinaryOp::Add, power = 3;
    else if (c == "-") op = BinaryOp::Sub, power = 3;
    else if (c == "*") op = BinaryOp::Mul, power = 4;
    else if (c == "/") op = BinaryOp::Div, power = 4;
    else if (c == "^") op = BinaryOp::Pow, power = 5;
    else return false;
    return true;
  }

  // Operators bind left to right; those weaker than min_power end the operand.
  int expression(int min_power) {
    int left = operand();
    for (;;) {
      if (peek_char("%")) {
        // The highest min_power ever passed is 6, so % always applies to the operand just parsed:
        // "-50%" becomes Negate(Percent(50)).
        if (kPercentPower < min_power) break;
        ++pos_;
        Expr e;
        e.kind = Expr::Kind::Percent;
        e.args = {left};
        left = add(std::move(e));
        continue;
      }
      BinaryOp op;
      int power = 0;
      std::size_t length = 0;
      if (!binary_at(op, power, length) || power < min_power) break;
      pos_ += length;
      // The right side is parsed with power + 1, so operators of equal power group to the left.
      // "1-2-3" is (1-2)-3, and "2^3^2" is (2^3)^2 = 64.
      int right = expression(power + 1);
      Expr e;
      e.kind = Expr::Kind::Binary;
      e.op = op;
      e.args = {left, right};
      left = add(std::move(e));
    }
    return left;
  }

  int operand() {
    const Token* t = peek();
    if (!t) throw Unsupported{};
    Expr e;
    switch (t->kind) {
      case Token::Kind::Number: {
        std::string text(t->text);
        char* end = nullptr;
        e.number = std::strtod(text.c_str(), &end);
        // strtod must consume the whole token and give a finite number.
        if (end != text.c_str() + text.size() || !std::isfinite(e.number)) throw Unsupported{};
        e.kind = Expr::Kind::Number;
        ++pos_;
        return add(std::move(e));
      }
      case Token::Kind::String:
        e.kind = Expr::Kind::String;
        e.text = formula::string_literal(t->text);
        ++pos_;
        return add(std::move(e));
      case Token::Kind::Error: {
        auto error = error_of(t->text);
        if (!error) throw Unsupported{};
        e.kind = Expr::Kind::Error;
        e.error = *error;
        ++pos_;
        return add(std::move(e));
      }
      case Token::Kind::Reference:
        e.kind = Expr::Kind::Reference;
        e.area = resolve(t->ref);
        ++pos_;
        return add(std::move(e));
      case Token::Kind::Name:
        if (utf8::iequals_ascii(t->text, "TRUE") || utf8::iequals_ascii(t->text, "FALSE")) {
          e.kind = Expr::Kind::Bool;
          e.boolean = utf8::iequals_ascii(t->text, "TRUE");
          ++pos_;
          return add(std::move(e));
        }
        throw Unsupported{};  // a defined name
      case Token::Kind::Function:
        return call();
      case Token::Kind::Char:
        if (t->text == "(") {
          ++pos_;
          // Parentheses return the inner expression's index and add no node.
          int inner = expression(0);
          expect_char(")");
          return inner;
        }
        if (t->text == "-" || t->text == "+") {
          ++pos_;
          e.kind = t->text == "-" ? Expr::Kind::Negate : Expr::Kind::Identity;
          // The operand of a sign is parsed at power 6, which stops before ^ (5). So "-2^2" is
          // (-2)^2 = 4, and "-A1*2" is (-A1)*2.
          e.args = {expression(kPrefixPower)};
          return add(std::move(e));
        }
        throw Unsupported{};
      default:
        throw Unsupported{};
    }
  }

  int call() {
    const std::string_view name = peek()->text;
    Expr e;
    e.kind = Expr::Kind::Call;
    std::size_t min_args = 0, max_args = 0;
    // Function names match case-insensitively. The bounds on argument count are checked after the
    // call's arguments are parsed.
    if (utf8::iequals_ascii(name, "SUM")) e.function = Function::Sum, min_args = 1, max_args = 255;
    else if (utf8::iequals_ascii(name, "ROUND")) e.function = Function::Round, min_args = max_args = 2;
    else if (utf8::iequals_ascii(name, "IF")) e.function = Function::If, min_args = 2, max_args = 3;
    else if (utf8::iequals_ascii(name, "TEXT")) e.function = Function::Text, min_args = max_args = 2;
    else throw Unsupported{};
    ++pos_;
    expect_char("(");
    if (peek_char(")")) {
      ++pos_;
    } else {
      for (;;) {
        // An empty argument becomes a Missing node, which evaluates to 0. So "ROUND(2.5,)" rounds
        // to 0 digits, while "SUM()" has no arguments and fails the minimum of 1.
        if (peek_char(",") || peek_char(")")) {
          Expr missing;
          missing.kind = Expr::Kind::Missing;
          e.args.push_back(add(std::move(missing)));
        } else {
          e.args.push_back(expression(0));
        }
        if (peek_char(",")) {
          ++pos_;
          continue;
        }
        expect_char(")");
        break;
      }
    }
    if (e.args.size() < min_args || e.args.size() > max_args) throw Unsupported{};
    return add(std::move(e));
  }

  Area resolve(const Ref& ref) const {
    // A reference marked foreign is not evaluated.
    if (ref.foreign) throw Unsupported{};
    Area area;
    // Without a sheet prefix, a reference is on the formula's own sheet; an unknown sheet name is
    // Unsupported.
    area.sheet = ref.sheet ? sheets_.find(*ref.sheet) : sheet_;
    if (area.sheet < 0) throw Unsupported{};
    switch (ref.kind) {
      case Ref::Kind::Cell:
      case Ref::Kind::Area:
        // Corners are normalised, so "B3:A1" covers A1:B3. Whole rows or columns become full-width
        // or full-height ranges: "3:5" is rows 3..5, columns 1..16384.
        area.range = {std::min(ref.row1, ref.row2), std::min(ref.col1, ref.col2),
                      std::max(ref.row1, ref.row2), std::max(ref.col1, ref.col2)};
        break;
      case Ref::Kind::Rows:
        area.range = {std::min(ref.row1, ref.row2), 1, std::max(ref.row1, ref.row2), kMaxColumns};
        break;
      case Ref::Kind::Columns:
        area.range = {1, std::min(ref.col1, ref.col2), kMaxRows, std::max(ref.col1, ref.col2)};
        break;
    }
    return area;
  }

  int sheet_;
  const SheetIndex& sheets_;
  std::vector<Expr>& exprs_;
  // The formula's tokens with the white space removed; pos_ indexes into them.
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// One formula cell of the workbook.
struct Node {
  int sheet = 0;
  int row = 0;
  int column = 0;
  std::string formula;  // with "="
  std::vector<Expr> exprs;
  // Index of the root in exprs; -1 until parse succeeds.
  int root = -1;
  // A node leaves Pending when parsing fails, when a cycle is found, or when evaluate finishes it.
  enum class State { Pending, Done, Failed } state = State::Pending;
  // Read by run only for nodes that did not reach Done.
  Reason reason = Reason::Unsupported;
  Value result;
};

std::uint64_t cell_key(int sheet, int row, int column) {
  // Packs the sheet above bit 40, the row into bits 16..39 and the column into the low 16 bits. A
  // row of at most 1048576 fits in 24 bits and a column of at most 16384 in 16 bits. Example:
  // sheet 1, row 2, column 3 gives 2^40 + 2*65536 + 3.
  return (static_cast<std::uint64_t>(sheet) << 40) | (static_cast<std::uint64_t>(row) << 16) |
         static_cast<std::uint64_t>(column);
}

// a + b where a result that is only rounding noise of a cancellation becomes 0, as
// spreadsheets add (0.1 + 0.2 - 0.3 is 0).
double approx_add(double a, double b) {
  double sum = a + b;
  // Applies only when the signs differ. The threshold is |a| times 2^-48 (16777216 is 2^24).
  // Example: (0.1+0.2) - 0.3 leaves about 5.6e-17, below 0.3 * 3.6e-15, so the result is 0.
  if (((a < 0 && b > 0) || (a > 0 && b < 0)) &&
      std::fabs(sum) < std::fabs(a) * (1.0 / (16777216.0 * 16777216.0))) {
    return 0.0;
  }
  return sum;
}

bool approx_equal(double a, double b) {
  if (a == b) return true;
  // The tolerance is relative to |a| alone, with the same 2^-48 factor as approx_add.
  return std::fabs(a - b) < std::fabs(a) * (1.0 / (16777216.0 * 16777216.0));
}

// Sum with a running compensation (Neumaier), as spreadsheets sum ranges.
struct Sum {
  double sum = 0, compensation = 0;
  void add(double x) {
    double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) compensation += (sum - t) + x;
    else compensation += (x - t) + sum;
    sum = t;
  }
  double value() const { return sum + compensation; }
};

class Evaluator {
 public:
  // Makes one Node per formula cell, sheet by sheet, and maps each cell key to its node. An empty
  // formula text leaves node.formula empty, which parse then fails. dependencies() binary-searches
  // nodes_ by (sheet, row), so it relies on for_each_formula visiting each sheet's formulas in
  // ascending row order.
  explicit Evaluator(Workbook& workbook) : workbook_(workbook) {
    sheets_.names = workbook.sheet_names();
    for (std::size_t s = 0; s < workbook.sheet_count(); ++s) {
      Worksheet& sheet = workbook.sheet_at(s);
      sheet.for_each_formula([&](int row, int column, std::string_view formula) {
        Node node;
        node.sheet = static_cast<int>(s);
        node.row = row;
        node.column = column;
        if (!formula.empty()) node.formula = "=" + std::string(formula);
        nodes_.push_back(std::move(node));
      });
    }
    index_.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      index_.emplace(cell_key(n.sheet, n.row, n.column), static_cast<int>(i));
    }
  }

  std::vector<UnevaluatedFormula> run() {
    // Every formula is parsed before any ordering, because dependencies() reads the Reference
    // nodes of parsed formulas.
    for (Node& node : nodes_) parse(node);
    for (int i : evaluation_order()) evaluate(nodes_[static_cast<std::size_t>(i)]);
    std::vector<UnevaluatedFormula> unevaluated;
    for (const Node& node : nodes_) {
      Worksheet& sheet = workbook_.sheet_at(static_cast<std::size_t>(node.sheet));
      if (node.state != Node::State::Done) {
        // A formula without a result gets an Empty cached value and is reported with its reason.
        sheet.set_formula_result(node.row, node.column, Empty{});
        unevaluated.push_back({sheet.name(), node.row, node.column, node.formula, node.reason});
      } else if (const auto* error = std::get_if<ErrorValue>(&node.result)) {
        // An error result is stored as its text with the error flag set.
        sheet.set_formula_result(node.row, node.column, std::string(error->code), true);
      } else {
        sheet.set_formula_result(node.row, node.column, cell_value_of(node.result));
      }
    }
    return unevaluated;
  }

 private:
  static CellValue cell_value_of(const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) {
      double x = *d == 0 ? 0.0 : *d;  // no negative zero
      // An integral double below 2^53 in magnitude becomes an int64: 3.0 gives 3, and 2.5 stays a
      // double. Negative zero is folded to 0 first.
      if (x == std::trunc(x) && std::fabs(x) < 9007199254740992.0) {
        return static_cast<std::int64_t>(x);
      }
      return x;
    }
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    // Areas and errors reach here only as Empty; run handles error results before calling this.
    return Empty{};
  }

  void fail(Node& node, Reason reason) {
    node.state = Node::State::Failed;
    node.reason = reason;
  }

  void parse(Node& node) {
    // A formula needs "=" and at least one character after it.
    if (node.formula.size() < 2 || node.formula.front() != '=') {
      fail(node, Reason::Unsupported);
      return;
    }
    try {
      Parser parser(std::string_view(node.formula).substr(1), node.sheet, sheets_, node.exprs);
      node.root = parser.parse();
    } catch (const Unsupported&) {
      fail(node, Reason::Unsupported);
    }
  }

  // The formula cells that a node's references cover.
  std::vector<int> dependencies(const Node& node) const {
    std::vector<int> out;
    for (const Expr& e : node.exprs) {
      if (e.kind != Expr::Kind::Reference) continue;
      const CellRange& r = e.area.range;
      auto first = std::lower_bound(nodes_.begin(), nodes_.end(), std::make_pair(e.area.sheet, r.first_row),
                                    [](const Node& n, const std::pair<int, int>& at) {
                                      return std::make_pair(n.sheet, n.row) < at;
                                    });
      for (auto it = first; it != nodes_.end() && it->sheet == e.area.sheet && it->row <= r.last_row;
           ++it) {
        if (it->column >= r.first_column && it->column <= r.last_column) {
          out.push_back(static_cast<int>(it - nodes_.begin()));
        }
      }
    }
    return out;
  }

  // Depth-first post-order over the references; every node on a cycle is failed.
  std::vector<int> evaluation_order() {
    enum class Mark { New, Open, Closed };
    std::vector<Mark> mark(nodes_.size(), Mark::New);
    std::vector<int> order;
    order.reserve(nodes_.size());
    struct Frame {
      int node;
      std::vector<int> next;
      std::size_t at = 0;
    };
    std::vector<Frame> stack;
    for (std::size_t start = 0; start < nodes_.size(); ++start) {
      if (mark[start] != Mark::New) continue;
      mark[start] = Mark::Open;
      stack.push_back({static_cast<int>(start), dependencies(nodes_[start]), 0});
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.at == top.next.size()) {
          mark[static_cast<std::size_t>(top.node)] = Mark::Closed;
          order.push_back(top.node);
          stack.pop_back();
          continue;
        }
        const int next = top.next[top.at++];
        const auto n = static_cast<std::size_t>(next);
        if (mark[n] == Mark::Open) {
          for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            fail(nodes_[static_cast<std::size_t>(it->node)], Reason::Cycle);
            if (it->node == next) break;
          }
        } else if (mark[n] == Mark::New) {
          mark[n] = Mark::Open;
          stack.push_back({next, dependencies(nodes_[n]), 0});
        }
      }
    }
    return order;
  }

  void evaluate(Node& node) {
    // Nodes already failed by parsing or by a cycle are skipped.
    if (node.state != Node::State::Pending) return;
    // eval and call resolve argument indexes through current_. cell() reads only finished results
    // and never evaluates another node, so current_ stays on this node for the whole evaluation.
    current_ = &node;
    try {
      Value v = scalar(eval(node.exprs[static_cast<std::size_t>(node.root)]));
      if (std::holds_alternative<Empty>(v)) v = 0.0;  // =A1 of an empty cell shows 0
      // An infinite or NaN result becomes #NUM!.
      if (const auto* d = std::get_if<double>(&v); d && !std::isfinite(*d)) v = kNum;
      node.result = std::move(v);
      node.state = Node::State::Done;
    } catch (const Unsupported&) {
      fail(node, Reason::Unsupported);
    } catch (const Blocked&) {
      fail(node, Reason::Dependency);
    }
  }

  // The value of one cell: a formula cell's result or the stored value.
  Value cell(int sheet, int row, int column) {
    if (auto it = index_.find(cell_key(sheet, row, column)); it != index_.end()) {
      const Node& n = nodes_[static_cast<std::size_t>(it->second)];
      // The evaluation order puts dependencies first, so an unfinished dependency here is one that
      // failed. Throwing Blocked makes the reader fail with Reason::Dependency.
      if (n.state != Node::State::Done) throw Blocked{};
      return n.result;
    }
    Worksheet& ws = workbook_.sheet_at(static_cast<std::size_t>(sheet));
    const CellValue v = ws.value(row, column);
    // A stored error cell becomes an ErrorValue; error text outside kErrorCodes is Unsupported.
    if (is_text(v) && ws.is_error(row, column)) {
      auto error = error_of(as_text(v));
      if (!error) throw Unsupported{};
      return *error;
    }
    if (is_text(v)) return text_of(v);
    if (is_number(v)) return number_of(v);
    if (is_bool(v)) return std::get<bool>(v);
    // A date is read as its serial number under the workbook's date system.
    if (is_datetime(v)) return std::get<DateTime>(v).to_serial(workbook_.date1904());
    return Empty{};
  }

  // Visits the values of the cells of an area that hold something.
  template <class Visit>
  void each_value(const Area& a, Visit visit) {
    Worksheet& ws = workbook_.sheet_at(static_cast<std::size_t>(a.sheet));
    // Each visit goes through cell(), so formula cells inside the area give their results, and an
    // unfinished one throws Blocked.
    ws.for_each_cell_in(a.range, [&](int row, int column) { visit(cell(a.sheet, row, column)); });
  }

  Value scalar(Value v) {
    if (const auto* a = std::get_if<Area>(&v)) {
      const CellRange& r = a->range;
      // A range where one value is wanted (implicit intersection) is not covered.
      if (r.first_row != r.last_row || r.first_column != r.last_column) throw Unsupported{};
      return cell(a->sheet, r.first_row, r.first_column);
    }
    return v;
  }

  // A value as a number, or the error it turns into.
  static std::variant<double, ErrorValue> number(const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (std::holds_alternative<Empty>(v)) return 0.0;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (const auto* e = std::get_if<ErrorValue>(&v)) return *e;
    // Text is trimmed and parsed with parse_decimal: " 12 " gives 12, and "abc" gives #VALUE!.
    // Empty gives 0 and booleans give 1 or 0.
    const std::string trimmed = utf8::trim(std::get<std::string>(v));
    if (auto d = parse_decimal(trimmed)) return *d;
    return kValueError;
  }

  static std::variant<std::string, ErrorValue> text(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (std::holds_alternative<Empty>(v)) return std::string();
    // Numbers take their general-format text, and booleans become "TRUE" or "FALSE".
    if (const auto* d = std::get_if<double>(&v)) return general_number_text(*d);
    if (const auto* b = std::get_if<bool>(&v)) return std::string(*b ? "TRUE" : "FALSE");
    return std::get<ErrorValue>(v);
  }

  Value eval(const Expr& e) {
    const auto arg = [&](std::size_t i) -> const Expr& {
      return current_->exprs[static_cast<std::size_t>(e.args[i])];
    };
    switch (e.kind) {
      case Expr::Kind::Number:
        return e.number;
      case Expr::Kind::String:
        return e.text;
      case Expr::Kind::Bool:
        return e.boolean;
      case Expr::Kind::Error:
        return e.error;
      case Expr::Kind::Reference:
        // A reference is not read here. It stays an Area so that SUM can walk it; scalar() reads
        // it where one value is needed.
        return e.area;
      case Expr::Kind::Missing:
        return 0.0;
      case Expr::Kind::Negate:
      case Expr::Kind::Identity:
      case Expr::Kind::Percent: {
        auto n = number(scalar(eval(arg(0))));
        if (const auto* err = std::get_if<ErrorValue>(&n)) return *err;
        double x = std::get<double>(n);
        return e.kind == Expr::Kind::Negate ? -x : e.kind == Expr::Kind::Percent ? x / 100 : x;
      }
      case Expr::Kind::Binary:
        return binary(e.op, scalar(eval(arg(0))), scalar(eval(arg(1))));
      case Expr::Kind::Call:
        return call(e);
    }
    throw Unsupported{};
  }

  static Value arithmetic(BinaryOp op, double a, double b) {
    double r = 0;
    switch (op) {
      case BinaryOp::Add: r = approx_add(a, b); break;
      case BinaryOp::Sub: r = approx_add(a, -b); break;
      case BinaryOp::Mul: r = a * b; break;
      case BinaryOp::Div:
        // Dividing by 0 gives #DIV/0!.
        if (b == 0) return kDiv0;
        r = a / b;
        break;
      case BinaryOp::Pow:
        // 0^0 gives #NUM! and 0 raised to a negative power gives #DIV/0!. Any other non-finite
        // result, such as (-8)^0.5, gives #NUM! below.
        if (a == 0 && b == 0) return kNum;
        if (a == 0 && b < 0) return kDiv0;
        r = std::pow(a, b);
        break;
      default:
        throw Unsupported{};
    }
    if (!std::isfinite(r)) return kNum;
    return r;
  }

  // Excel's order of kinds: numbers, then texts, then booleans; an empty cell takes the
  // kind of the other side. Returns <0, 0 or >0.
  static int compare(const Value& a, const Value& b) {
    auto rank = [](const Value& v) {
      return std::holds_alternative<double>(v) ? 0 : std::holds_alternative<std::string>(v) ? 1 : 2;
    };
    // An empty side takes the kind of the other side: compared with text it is "", with a boolean
    // FALSE, and otherwise 0. When both sides are empty, x becomes 0.0 and y follows it, so they
    // compare equal.
    auto blank_like = [&](const Value& other) -> Value {
      if (std::holds_alternative<std::string>(other)) return std::string();
      if (std::holds_alternative<bool>(other)) return false;
      return 0.0;
    };
    const Value x = std::holds_alternative<Empty>(a) ? blank_like(b) : a;
    const Value y = std::holds_alternative<Empty>(b) ? blank_like(x) : b;
    // Values of different kinds compare by rank alone: 1 < "a" and "a" < TRUE are both true.
    if (rank(x) != rank(y)) return rank(x) < rank(y) ? -1 : 1;
    if (const auto* d = std::get_if<double>(&x)) {
      double e = std::get<double>(y);
      // Numbers within approx_equal's tolerance compare equal.
      if (approx_equal(*d, e)) return 0;
      return *d < e ? -1 : 1;
    }
    if (const auto* s = std::get_if<std::string>(&x)) {
      std::string l = *s, r = std::get<std::string>(y);
      // Text compares after lowering each byte with std::tolower, so "ABC" = "abc" is true.
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l.compare(r) < 0 ? -1 : l == r ? 0 : 1;
    }
    // FALSE sorts before TRUE.
    return static_cast<int>(std::get<bool>(x)) - static_cast<int>(std::get<bool>(y));
  }

  static Value binary(BinaryOp op, const Value& a, const Value& b) {
    if (op == BinaryOp::Concat) {
      // Concatenation turns both sides into text; an error on the left is returned before the
      // right side is examined.
      auto l = text(a);
      if (const auto* err = std::get_if<ErrorValue>(&l)) return *err;
      auto r = text(b);
      if (const auto* err = std::get_if<ErrorValue>(&r)) return *err;
      return std::get<std::string>(l) + std::get<std::string>(r);
    }
    if (op >= BinaryOp::Eq) {
      // A comparison passes on an error from either side, checking the left side first.
      if (const auto* err = std::get_if<ErrorValue>(&a)) return *err;
      if (const auto* err = std::get_if<ErrorValue>(&b)) return *err;
      const int c = compare(a, b);
      switch (op) {
        case BinaryOp::Eq: return c == 0;
        case BinaryOp::Ne: return c != 0;
        case BinaryOp::Lt: return c < 0;
        case BinaryOp::Le: return c <= 0;
        case BinaryOp::Gt: return c > 0;
        default: return c >= 0;
      }
    }
    auto l = number(a);
    if (const auto* err = std::get_if<ErrorValue>(&l)) return *err;
    auto r = number(b);
    if (const auto* err = std::get_if<ErrorValue>(&r)) return *err;
    return arithmetic(op, std::get<double>(l), std::get<double>(r));
  }

  Value call(const Expr& e) {
    // Arguments are evaluated only when asked for, so IF evaluates just the branch it takes.
    const auto arg = [&](std::size_t i) -> Value {
      return eval(current_->exprs[static_cast<std::size_t>(e.args[i])]);
    };
    switch (e.function) {
      case Function::Sum: {
        Sum sum;
        std::optional<ErrorValue> error;
        for (std::size_t i = 0; i < e.args.size() && !error; ++i) {
          // A direct argument goes through number(), so "3" and TRUE count as 3 and 1. Inside a
          // reference only numeric cells count, and text and booleans are ignored there. The first
          // error met stops the sum and becomes its result.
          Value v = arg(i);
          if (const auto* area = std::get_if<Area>(&v)) {
            // In references only numbers count; an error stops the sum.
            each_value(*area, [&](const Value& cell) {
              if (error) return;
              if (const auto* d = std::get_if<double>(&cell)) sum.add(*d);
              else if (const auto* err = std::get_if<ErrorValue>(&cell)) error = *err;
            });
          } else {
            auto n = number(v);
            if (const auto* err = std::get_if<ErrorValue>(&n)) error = *err;
            else sum.add(std::get<double>(n));
          }
        }
        if (error) return *error;
        return sum.value();
      }
      case Function::Round: {
        auto x = number(scalar(arg(0)));
        if (const auto* err = std::get_if<ErrorValue>(&x)) return *err;
        auto digits = number(scalar(arg(1)));
        if (const auto* err = std::get_if<ErrorValue>(&digits)) return *err;
        // The digit count is truncated toward zero, so ROUND(x, 1.9) rounds to 1 digit. Beyond
        // ±400 digits, x is returned unrounded.
        const double d = std::trunc(std::get<double>(digits));
        if (d > 400 || d < -400) return std::get<double>(x);
        return round_decimal(std::get<double>(x), static_cast<int>(d));
      }
      case Function::If: {
        const Value c = scalar(arg(0));
        bool yes = false;
        if (const auto* err = std::get_if<ErrorValue>(&c)) return *err;
        if (const auto* s = std::get_if<std::string>(&c)) {
          // A text condition must be "TRUE" or "FALSE" in any case, otherwise the result is
          // #VALUE!. Numbers are true when nonzero, and an empty condition is false.
          if (utf8::iequals_ascii(*s, "TRUE")) yes = true;
          else if (!utf8::iequals_ascii(*s, "FALSE")) return kValueError;
        } else {
          auto n = number(c);
          yes = std::get<double>(n) != 0;
        }
        // The chosen branch is returned unconverted, so a reference there stays an Area for the
        // caller.
        if (yes) return arg(1);
        if (e.args.size() > 2) return arg(2);
        // When the condition is false and there is no third argument, the result is FALSE.
        return false;
      }
      case Function::Text: {
        const Value v = scalar(arg(0));
        auto code = text(scalar(arg(1)));
        // Both arguments are evaluated before any error is returned, and an error in the value
        // wins over one in the format.
        if (const auto* err = std::get_if<ErrorValue>(&v)) return *err;
        if (const auto* err = std::get_if<ErrorValue>(&code)) return *err;
        // A boolean shows as "TRUE" or "FALSE" whatever the format; an empty value formats as 0.
        if (const auto* b = std::get_if<bool>(&v)) return std::string(*b ? "TRUE" : "FALSE");
        double x = 0;
        if (const auto* s = std::get_if<std::string>(&v)) {
          auto parsed = parse_decimal(utf8::trim(*s));
          if (!parsed) return *s;  // text that is not a number shows as it is
          x = *parsed;
        } else if (const auto* d = std::get_if<double>(&v)) {
          x = *d;
        }
        auto shown = format_number(x, std::get<std::string>(code), workbook_.date1904());
        // A format that format_number cannot show makes the whole formula Unsupported rather than
        // giving an error value.
        if (!shown) throw Unsupported{};
        return *shown;
      }
    }
    throw Unsupported{};
  }

  Workbook& workbook_;
  SheetIndex sheets_;
  std::vector<Node> nodes_;
  // Maps cell_key values to indexes in nodes_, so cell() can tell a formula cell from a stored
  // value.
  std::unordered_map<std::uint64_t, int> index_;
  Node* current_ = nullptr;
};

}  // namespace

// Evaluates every formula of the workbook once, writes the results as cached values, and returns
// the formulas left without a result, each with its reason.
std::vector<UnevaluatedFormula> write_cached_values(Workbook& workbook) {
  return Evaluator(workbook).run();
}

}  // namespace tarnwick::xlsx
