/*
 * Connects the export functions to the command table, turning each request's payload and state
 * into their arguments. A parameter object's `bind` yields a value or an error. The record
 * parameters look up their JSON with `find_arg`, convert it with `read_record`, and pass failures
 * through `arg_error`, which adds the command and key. The hook parameters take nothing from the
 * payload and call the application's hooks with the request's state instead.
 */
#include "export/register.hpp"

#include <memory>
#include <string>
#include <vector>

#include "command/binder.hpp"
#include "command/record_answer.hpp"
#include "export/trail_folder.hpp"

namespace export_ {
namespace {

using command::Call;
using base::json;
using trail_export::ZipImage;
using trail_export::ZipTextFile;

using Hooks = std::shared_ptr<const ExportHooks>;

// The share's records: an object with both keys (others ignored) or a
// two-element array; a key given twice is refused as the record's own error.
base::Status refuse_repeats(const command::Args& args, const json& v, const std::string& pointer) {
  // Repeats are looked up in `args` by pointer, since the parsed object holds one value per key.
  // Arrays and wrong types pass through to `RecordReader`.
  if (!v.is_object()) return {};
  if (auto k = args.repeated_key(pointer)) return base::Err{"duplicate field `" + *k + "`"};
  return {};
}

// The unnamed pointer is a tag: callers pass a typed null so overload resolution picks the record
// type, which a return type alone cannot do.
base::Result<ZipTextFile> read_record(const command::Args& args, const json& v, const std::string& pointer,
                                      const ZipTextFile*) {
  QV_TRY(refuse_repeats(args, v, pointer));
  command::RecordReader r(v, "ZipTextFile", 2);
  ZipTextFile out;
  // Position serves the array form and name the object form, so ["a.md","hi"] and
  // {"path":"a.md","content":"hi"} give the same record. Swapping the indexes would change only
  // the array form.
  QV_ASSIGN(out.path, r.field<std::string>(0, "path"));
  QV_ASSIGN(out.content, r.field<std::string>(1, "content"));
  return out;
}

base::Result<ZipImage> read_record(const command::Args& args, const json& v, const std::string& pointer,
                                   const ZipImage*) {
  QV_TRY(refuse_repeats(args, v, pointer));
  command::RecordReader r(v, "ZipImage", 2);
  ZipImage out;
  QV_ASSIGN(out.src_path, r.field<std::string>(0, "srcPath"));
  QV_ASSIGN(out.dest_filename, r.field<std::string>(1, "destFilename"));
  return out;
}

base::Err arg_error(const Call& c, const char* key, std::string_view detail) {
  return base::Err{command::invalid_args(key, c.command, detail)};
}

// The argument value under `key`, after the payload-form checks every
// argument makes; null when absent.
base::Result<const json*> find_arg(const Call& c, const char* key) {
  // Tested before the lookup, so a byte or malformed payload is reported as that and not as a
  // missing key.
  if (c.args.source() == command::Args::Source::Bytes)
    return arg_error(c, key, command::bytes_payload_used(c.command, key));
  if (c.args.source() == command::Args::Source::Malformed) return arg_error(c, key, c.args.parse_error());
  return c.args.find(key);
}

// "/key" or "/key/index". Built by appending: GCC 12 at -O3 reports a false
// overlap (-Wrestrict) in `"/" + std::string(...)`.
std::string pointer_to(const char* key, const std::string& index = {}) {
  // `pointer_to("files", "2")` gives "/files/2"; without an index, `pointer_to("readme")` gives
  // "/readme".
  std::string out(1, '/');
  out.append(key);
  if (!index.empty()) out.append(1, '/').append(index);
  return out;
}

// A required list of records.
template <class T>
struct RecordListParam {
  const char* key;
  using Value = std::vector<T>;
  base::Result<Value> bind(Call& c) const {
    QV_ASSIGN(const json* v, find_arg(c, key));
    if (!v) return arg_error(c, key, command::missing_key(c.command, key));
    // An explicit null gets this far, because `find_arg` returns a null pointer only for an absent
    // key, and is refused as a wrong type. An empty array is accepted and gives an empty list.
    if (!v->is_array()) return arg_error(c, key, command::invalid_type(*v, "a sequence"));
    Value out;
    out.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      // The index sends the repeated-key check to this element. The first bad record ends the
      // whole bind, so no partial list reaches the command.
      auto r = read_record(c.args, (*v)[i], pointer_to(key, std::to_string(i)), static_cast<const T*>(nullptr));
      if (!r.ok()) return arg_error(c, key, r.error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static Value& pass(Value& v) { return v; }
  const char* byte_key() const { return nullptr; }
  void wire(base::ts::Decls& d, std::vector<command::WireArg>& out) const {
    out.push_back({key, base::ts::name<Value>(d)});
  }
};

// A record that may be null or left out.
template <class T>
struct OptionalRecordParam {
  const char* key;
  using Value = std::optional<T>;
  base::Result<Value> bind(Call& c) const {
    QV_ASSIGN(const json* v, find_arg(c, key));
    // Absent and null both bind to an empty optional; any other value must be a complete record.
    if (!v || v->is_null()) return Value{};
    auto r = read_record(c.args, *v, pointer_to(key), static_cast<const T*>(nullptr));
    if (!r.ok()) return arg_error(c, key, r.error());
    return Value{std::move(r).value()};
  }
  static Value& pass(Value& v) { return v; }
  const char* byte_key() const { return nullptr; }
  void wire(base::ts::Decls& d, std::vector<command::WireArg>& out) const {
    // Declares `T` itself, not the optional, and sets a flag that the required list leaves out.
    out.push_back({key, base::ts::name<T>(d), true});
  }
};

struct PromptParam {
  Hooks hooks;
  using Value = SavePrompt;
  base::Result<Value> bind(Call& c) const {
    // An unset hook still binds. The substitute fails only when called, so the error appears when
    // the command asks for a path, not while arguments are read.
    if (!hooks->save_prompt)
      return SavePrompt([](const SaveRequest&) -> base::Result<std::optional<std::string>> {
        return base::Err{"the save dialog needs the desktop shell"};
      });
    return hooks->save_prompt(c.state);
  }
  static Value& pass(Value& v) { return v; }
  const char* byte_key() const { return nullptr; }
};

struct DataDirParam {
  Hooks hooks;
  using Value = std::optional<std::filesystem::path>;
  base::Result<Value> bind(Call& c) const {
    // An unset hook gives the same result as a hook that finds no directory.
    if (!hooks->data_dir) return Value{};
    return hooks->data_dir(c.state);
  }
  static Value& pass(Value& v) { return v; }
  const char* byte_key() const { return nullptr; }
};

}  // namespace

void register_export(command::CommandTable& t, ExportHooks given) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::state;
  using Opt = std::optional<std::string>;
  // The parameter objects keep copies of this shared pointer, so the hooks outlive this call;
  // const keeps commands from altering what they share.
  const Hooks hooks = std::make_shared<const ExportHooks>(std::move(given));

  t.add(command("backup_database_gui", Mode::Async, backup_database_gui, state<db::Db>("db"), PromptParam{hooks},
                DataDirParam{hooks}));
  t.add(command("export_pages_gui", Mode::Async, export_pages_gui, state<db::Db>("db"), PromptParam{hooks},
                arg<std::string>("format"), arg<Opt>("from"), arg<Opt>("to"), DataDirParam{hooks}));

  t.add(command("export_trail_folder_list_data", Mode::Sync,
                command::answer::as_json<trail_export::export_trail_folder_list_data>, state<db::Db>("db")));
  t.add(command("export_trail_folder_prepare", Mode::Sync, trail_export::export_trail_folder_prepare,
                arg<std::string>("targetDir"), arg<bool>("overwrite")));
  t.add(command("export_trail_folder_write", Mode::Sync, trail_export::export_trail_folder_write,
                arg<std::string>("targetDir"), arg<std::string>("relativePath"), arg<std::string>("content")));
  // Several neighbouring arguments are strings, so a swapped pair would still compile. Keep their
  // order in step with the function's parameters.
  t.add(command("export_trail_folder_copy_image", Mode::Sync, trail_export::export_trail_folder_copy_image,
                arg<std::string>("targetDir"), arg<std::string>("srcPath"), arg<std::string>("destFilename"),
                DataDirParam{hooks}, arg<Opt>("folder")));
  // `files` and `images` must both be sent, as [] when there are none; `readme` may be left out.
  t.add(command("export_trail_zip_share", Mode::Async, trail_export::export_trail_zip_share,
                RecordListParam<ZipTextFile>{"files"}, RecordListParam<ZipImage>{"images"},
                OptionalRecordParam<ZipTextFile>{"readme"}));
}

}  // namespace export_
