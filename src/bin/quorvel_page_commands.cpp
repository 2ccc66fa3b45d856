// quorvel-page-commands: prints the page's typed command calls, one per row
// of the command table, with the answer shapes they use.
//
//   quorvel-page-commands               the module on stdout
//   quorvel-page-commands --write FILE  writes it to FILE
//   quorvel-page-commands --check FILE  exit 1 when FILE differs from it
//
// The page keeps the module in frontend/shell/commands.gen.ts; the build's
// `page_commands` target rewrites it. For developers; never installed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "app/commands.hpp"
#include "base/failure_code.hpp"
#include "command/dispatch.hpp"

namespace {

constexpr const char* kFile = "frontend/shell/commands.gen.ts";
constexpr const char* kRegenerate = "cmake --build build --target page_commands";

// A parameter name the page can write: a key that is a reserved word gets a
// trailing underscore.
std::string param_name(const std::string& key) {
  static const std::set<std::string> reserved = {
      "break", "case",   "catch", "class",  "const", "continue", "debugger", "default", "delete",
      "do",    "else",   "enum",  "export", "extends", "false",  "finally",  "for",     "function",
      "if",    "import", "in",    "instanceof", "new", "null",  "return",   "super",   "switch",
      "this",  "throw",  "true",  "try",    "typeof", "var",    "void",     "while",   "with"};
  return reserved.count(key) ? key + "_" : key;
}

// A union of quoted names, wrapped as the page's formatter would.
template <class List>
std::string quoted_list(const List& codes, const char* indent) {
  std::string out;
  for (std::string_view c : codes) out += std::string(indent) + "'" + std::string(c) + "',\n";
  return out;
}

std::string module_text() {
  const command::CommandTable& table = app::command_table();
  base::ts::Decls decls;
  std::ostringstream calls;
  for (const std::string& name : table.names()) {
    const command::CommandRow* row = table.find(name);
    command::WireShape shape = row->wire(decls);
    // Optional arguments after the last required one may be left out.
    size_t last_required = 0;
    for (size_t i = 0; i < shape.args.size(); ++i)
      if (!shape.args[i].optional) last_required = i + 1;
    std::string params, record;
    for (size_t i = 0; i < shape.args.size(); ++i) {
      const command::WireArg& a = shape.args[i];
      std::string p = param_name(a.key);
      if (i) params += ", ", record += ", ";
      params += p + ": " + a.type + (a.optional ? " | null" : "") + (a.optional && i >= last_required ? " = null" : "");
      std::string value = a.bytes ? "bytesArg(" + p + ")" : p;
      record += p == a.key && !a.bytes ? a.key : a.key + ": " + value;
    }
    calls << "export const " << name << " = (" << params << ") =>\n  callCommand<" << shape.answer << ">('" << name
          << "'" << (shape.args.empty() ? "" : ", { " + record + " }") << ");\n";
  }
  std::ostringstream out;
  out << "// Generated from the native command table by quorvel-page-commands: do not edit.\n"
      << "// After changing a row: " << kRegenerate << "\n"
      << "import { callCommand } from './call';\n\n"
      << "// Bytes cross the bridge as a typed array, or a blob (a file) the page has\n"
      << "// not read itself, which the bridge sends as raw bytes.\n"
      << "export type Bytes = Uint8Array | readonly number[] | Blob;\n"
      << "function bytesArg(bytes: Bytes | null): Uint8Array | Blob | null {\n"
      << "  return bytes == null ? null : bytes instanceof Uint8Array || bytes instanceof Blob ? bytes : "
         "Uint8Array.from(bytes);\n"
      << "}\n";
  out << "\n// The codes a failure carries beside its text (failureCode in ./call): the\n"
      << "// ones raised on this device, and the relay's refusals the page tells apart\n"
      << "// (a relay may send others). The page matches these, never the text.\n"
      << "export const LOCAL_FAILURE_CODES = [\n"
      << quoted_list(base::code::kLocal, "  ") << "] as const;\n"
      << "export const RELAY_FAILURE_CODES = [\n"
      << quoted_list(base::code::kRelay, "  ") << "] as const;\n"
      << "export type LocalFailureCode = (typeof LOCAL_FAILURE_CODES)[number];\n"
      << "export type RelayFailureCode = (typeof RELAY_FAILURE_CODES)[number];\n"
      << "export type FailureCode = LocalFailureCode | RelayFailureCode;\n";
  for (const auto& [n, body] : decls.items) out << "\nexport interface " << n << " " << body << "\n";
  out << "\n" << calls.str();
  return out.str();
}

int usage() {
  std::fprintf(stderr, "usage: quorvel-page-commands [--write FILE | --check FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text = module_text();
  if (argc == 1) {
    std::cout << text;
    return 0;
  }
  if (argc != 3) return usage();
  std::string mode = argv[1], path = argv[2];
  if (mode == "--write") {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
      std::fprintf(stderr, "quorvel-page-commands: could not write %s\n", path.c_str());
      return 1;
    }
    return 0;
  }
  if (mode != "--check") return usage();
  std::ifstream f(path, std::ios::binary);
  std::stringstream have;
  have << f.rdbuf();
  if (f && have.str() == text) return 0;
  std::fprintf(stderr,
               "%s is not what the command table prints: a row changed without the page's module.\n"
               "Regenerate it with `%s` (or `quorvel-page-commands --write %s`) and commit it.\n",
               path.c_str(), kRegenerate, kFile);
  return 1;
}
