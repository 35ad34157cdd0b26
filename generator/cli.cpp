/*
 * Command-line front end for generation: parses arguments against the fixed option table kOptions,
 * prints usage or help, and otherwise runs generate_from_files and prints its result as indented
 * JSON. Both "--opt value" and "--opt=value" work, as do unique prefixes longer than two
 * characters, while -h or a prefix of --help stops parsing at once. Exit code 2 means a usage
 * error, with the usage line and the message on err. Exit code 0 means help or success, and 1
 * means generation threw a std::exception, with only its message on err.
 */
#include "generator/cli.h"

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/path_text.h"
#include "common/json_text.h"
#include "generator/catalogue.h"
#include "generator/pipeline.h"
#include "platform/process.h"

namespace tarnwick::gen {
namespace {

// Required options appear bare in the usage line and optional ones in brackets; the metavar is
// printed after the name in both usage and help.
struct OptionSpec {
  const char* name;
  const char* metavar;
  bool required;
  const char* help;
};

constexpr std::array<OptionSpec, 5> kOptions = {{
    {"--merge", "MERGE", true, "merge-summary workbook (.xlsx)"},
    {"--record", "RECORD", true, "record-master workbook (.xlsx)"},
    {"--purchase", "PURCHASE", true, "purchase-order detail workbook (.xlsx)"},
    {"--output-dir", "OUTPUT_DIR", false,
     "output directory (default: outputs/tarnwick/manual under the tool root)"},
    {"--template-id", "TEMPLATE_ID", false, "export template id (default: the catalogue's default)"},
}};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Falls back to "tarnwick-generate" when there is no argv[0] or it has no file-name part.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "tarnwick-generate";
  const std::string name = path_to_utf8(path_from_utf8(args[0]).filename());
  return name.empty() ? "tarnwick-generate" : name;
}

std::string usage_line(const std::string& prog) {
  std::string line = "usage: " + prog + " [-h]";
  for (const OptionSpec& o : kOptions) {
    std::string part = std::string(o.name) + " " + o.metavar;
    line += o.required ? " " + part : " [" + part + "]";
  }
  return line + "\n";
}

// Option heads are padded to 24 columns. "  --merge MERGE" is 15 characters, so it gets 9 spaces.
// "  --output-dir OUTPUT_DIR" (25) and "  --template-id TEMPLATE_ID" (27) are too long, so their
// help moves to the next line, indented 24.
std::string help_text(const std::string& prog) {
  std::string text = usage_line(prog) + "\n" + GENERATE_DESCRIPTION + "\n\noptions:\n";
  text += "  -h, --help            show this help message and exit\n";
  for (const OptionSpec& o : kOptions) {
    std::string head = std::string("  ") + o.name + " " + o.metavar;
    if (head.size() < 24) {
      head.append(24 - head.size(), ' ');
    } else {
      head += "\n" + std::string(24, ' ');
    }
    text += head + o.help + "\n";
  }
  return text;
}

// Resolves an option word (without any "=value") to its full name, accepting unique prefixes.
const OptionSpec* find_option(const std::string& word) {
  // An exact name returns at once. A prefix must be longer than two characters, so "--" alone
  // matches nothing, while "--re" resolves to --record.
  std::vector<const OptionSpec*> matches;
  for (const OptionSpec& o : kOptions) {
    const std::string name = o.name;
    if (name == word) return &o;
    if (word.size() > 2 && name.rfind(word, 0) == 0) matches.push_back(&o);
  }
  if (matches.size() > 1) {
    std::string names;
    for (const OptionSpec* o : matches) names += (names.empty() ? "" : ", ") + std::string(o->name);
    throw UsageError("ambiguous option: " + word + " could match " + names);
  }
  return matches.empty() ? nullptr : matches.front();
}

// Accepts "-h" and every prefix of "--help" from "--h" up: "--h", "--he", "--hel" and "--help". A
// word with "=", such as "--help=x", is not help.
bool is_help(const std::string& word) {
  return word == "-h" || (word.size() > 2 && std::string("--help").rfind(word, 0) == 0 &&
                          word.rfind("--h", 0) == 0);
}

struct Parsed {
  bool help = false;
  std::map<std::string, std::string> values;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed parsed;
  std::vector<std::string> unknown;
  // Index 0 is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help anywhere stops parsing before the required checks, so "prog --help" alone exits 0.
    if (is_help(arg)) {
      parsed.help = true;
      return parsed;
    }
    // A bare "-", non-dash words and "--" are gathered as unknown instead of failing at once, so
    // missing required options get reported first.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      unknown.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string word = eq == std::string::npos ? arg : arg.substr(0, eq);
    const OptionSpec* option = find_option(word);
    if (!option) {
      unknown.push_back(arg);
      continue;
    }
    // Everything after the first '=' is the value, and it may be empty; an empty --template-id
    // later means the default template.
    if (eq != std::string::npos) {
      parsed.values[option->name] = arg.substr(eq + 1);
      continue;
    }
    // A following word that starts with '-' and is longer than one character counts as a missing
    // value. "--merge -x" is therefore an error, while "--merge -" takes "-" as the value.
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      throw UsageError(std::string("argument ") + option->name + ": expected one argument");
    }
    // Repeating an option overwrites its earlier value.
    parsed.values[option->name] = args[++i];
  }
  // Missing names are listed in table order, and this check comes before the unknown-argument
  // check.
  std::string missing;
  for (const OptionSpec& o : kOptions) {
    if (o.required && !parsed.values.count(o.name)) {
      missing += (missing.empty() ? "" : ", ") + std::string(o.name);
    }
  }
  if (!missing.empty()) {
    throw UsageError("the following arguments are required: " + missing);
  }
  if (!unknown.empty()) {
    std::string list;
    for (const std::string& u : unknown) list += (list.empty() ? "" : " ") + u;
    throw UsageError("unrecognized arguments: " + list);
  }
  return parsed;
}

}  // namespace

int run_generate_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string prog = program_name(args);
  Parsed parsed;
  try {
    parsed = parse(args);
  } catch (const UsageError& e) {
    err << usage_line(prog) << prog << ": error: " << e.what() << "\n";
    err.flush();
    return 2;
  }
  if (parsed.help) {
    out << help_text(prog);
    out.flush();
    return 0;
  }
  try {
    const auto& v = parsed.values;
    std::filesystem::path output_dir;
    // Without --output-dir, output goes under the tool root found from the resource base
    // directory.
    if (auto it = v.find("--output-dir"); it != v.end()) {
      output_dir = path_from_utf8(it->second);
    } else {
      output_dir = default_output_dir();
    }
    std::optional<std::string> template_id;
    if (auto it = v.find("--template-id"); it != v.end() && !it->second.empty()) {
      template_id = it->second;
    }
    const GenerationResult result =
        generate_from_files(path_from_utf8(v.at("--merge")), path_from_utf8(v.at("--record")),
                            path_from_utf8(v.at("--purchase")), output_dir, template_id);
    out << json_indented(to_json(result)) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    err.flush();
    return 1;
  }
}

}  // namespace tarnwick::gen
