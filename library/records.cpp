/*
 * Converts the library, source and job records between their stored JSON form and the structs of
 * records.h, and derives the views clients see from them. A library manifest becomes a LibraryItem
 * for listings or a SourceFileEntry inside a source manifest, and a source manifest becomes a
 * PublicSource that keeps only the kinds of REQUIRED_FILES. Readers take every key through the
 * shared field helpers, so an absent key yields an empty text, zero or nullopt instead of an
 * error. Writers emit keys in a fixed order; optional fields go out as null through or_null,
 * except in SourceFileEntry, which leaves them out.
 */
#include "library/records.h"

#include "common/json_fields.h"
#include "library/source_kinds.h"

namespace tarnwick {
namespace {

// Writes an optional as its value or as JSON null, so the key is present in the output whether or
// not the record had it.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

LibraryManifest LibraryManifest::from_json(const Json& value) {
  LibraryManifest m;
  m.file_id = text_field(value, "fileId");
  m.kind = text_field(value, "kind");
  m.original_name = text_field(value, "originalName");
  m.extension = text_field(value, "extension");
  // When integer_field yields no value, the size reads as 0.
  m.size = integer_field(value, "size").value_or(0);
  m.content_sha256 = text_field(value, "contentSha256");
  m.uploaded_at = text_field(value, "uploadedAt");
  m.uploaded_by = text_field(value, "uploadedBy");
  m.encrypted_path = text_field(value, "encryptedPath");
  // Only a present storage text replaces the default "encrypted-library", so manifests without the
  // key keep that default.
  if (auto storage = optional_text_field(value, "storage")) m.storage = *storage;
  return m;
}

Json LibraryManifest::to_json() const {
  Json out = Json::object();
  out["fileId"] = file_id;
  out["kind"] = kind;
  out["originalName"] = original_name;
  out["extension"] = extension;
  out["size"] = size;
  out["contentSha256"] = content_sha256;
  out["uploadedAt"] = uploaded_at;
  out["uploadedBy"] = uploaded_by;
  out["encryptedPath"] = encrypted_path;
  // Storage is always written, so a manifest read without it is written back with the default.
  out["storage"] = storage;
  return out;
}

LibraryItem LibraryItem::of(const LibraryManifest& m) {
  LibraryItem item;
  item.file_id = m.file_id;
  item.kind = m.kind;
  // A kind outside REQUIRED_FILES leaves label unset, and to_json then writes "label": null.
  if (const SourceKind* kind = find_source_kind(m.kind)) item.label = std::string(kind->label);
  item.original_name = m.original_name;
  item.extension = m.extension;
  item.size = m.size;
  item.uploaded_at = m.uploaded_at;
  item.uploaded_by = m.uploaded_by;
  return item;
}

Json LibraryItem::to_json() const {
  Json out = Json::object();
  out["fileId"] = file_id;
  out["kind"] = kind;
  out["label"] = or_null(label);
  out["originalName"] = original_name;
  out["extension"] = extension;
  out["size"] = size;
  out["uploadedAt"] = uploaded_at;
  out["uploadedBy"] = uploaded_by;
  return out;
}

Json LibraryListing::items_json() const {
  Json out = Json::array();
  // Items keep the listing's order; list_file_library sorts them newest first before this runs.
  for (const LibraryItem& item : items) out.push_back(item.to_json());
  return out;
}

Json LibraryListing::by_kind_json() const {
  Json out = Json::object();
  // Every required kind gets an array first, so a kind with no library entries still appears as an
  // empty list.
  for (const auto& kind : REQUIRED_FILES) out[std::string(kind.key)] = Json::array();
  // Items of a kind outside REQUIRED_FILES are left out of byKind but still appear under items.
  for (const LibraryItem& item : items)
    if (find_source_kind(item.kind)) out[item.kind].push_back(item.to_json());
  return out;
}

Json LibraryListing::to_json() const {
  Json out = Json::object();
  out["items"] = items_json();
  out["byKind"] = by_kind_json();
  return out;
}

SourceFileEntry SourceFileEntry::of(const LibraryManifest& m) {
  SourceFileEntry e;
  e.original_name = m.original_name;
  e.extension = m.extension;
  e.size = m.size;
  e.library_file_id = m.file_id;
  e.library_uploaded_at = m.uploaded_at;
  e.library_uploaded_by = m.uploaded_by;
  // The entry names a library file, so no encryptedPath is set; resolve_source_file follows
  // libraryFileId instead.
  e.storage = "encrypted-library";
  return e;
}

SourceFileEntry SourceFileEntry::from_json(const Json& value) {
  SourceFileEntry e;
  e.original_name = optional_text_field(value, "originalName");
  e.extension = optional_text_field(value, "extension");
  e.size = integer_field(value, "size");
  e.library_file_id = optional_text_field(value, "libraryFileId");
  e.library_uploaded_at = optional_text_field(value, "libraryUploadedAt");
  e.library_uploaded_by = optional_text_field(value, "libraryUploadedBy");
  e.storage = optional_text_field(value, "storage");
  e.encrypted_path = optional_text_field(value, "encryptedPath");
  return e;
}

Json SourceFileEntry::to_json() const {
  Json out = Json::object();
  // Writes a key only when its optional holds a value, so absent fields are left out instead of
  // written as null.
  auto put = [&](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("originalName", original_name);
  put("extension", extension);
  put("size", size);
  put("libraryFileId", library_file_id);
  put("libraryUploadedAt", library_uploaded_at);
  put("libraryUploadedBy", library_uploaded_by);
  put("storage", storage);
  put("encryptedPath", encrypted_path);
  return out;
}

// Linear search in record order; the first entry with the kind wins.
const SourceFileEntry* SourceManifest::file(std::string_view kind) const {
  for (const auto& [key, entry] : files)
    if (key == kind) return &entry;
  return nullptr;
}

SourceManifest SourceManifest::from_json(const Json& value) {
  SourceManifest m;
  m.source_id = text_field(value, "sourceId");
  m.uploaded_at = text_field(value, "uploadedAt");
  m.uploaded_by = text_field(value, "uploadedBy");
  const Json& files = field(value, "files");
  // A files value that is not an object leaves no entries, so missing_source_kinds then reports
  // every required kind.
  if (files.is_object()) {
    // An entry that is empty (null, {}, "") counts as missing.
    for (auto it = files.begin(); it != files.end(); ++it)
      if (!is_falsy(it.value())) m.files.emplace_back(it.key(), SourceFileEntry::from_json(it.value()));
  }
  return m;
}

Json SourceManifest::to_json() const {
  Json out = Json::object();
  out["sourceId"] = source_id;
  out["uploadedAt"] = uploaded_at;
  out["uploadedBy"] = uploaded_by;
  Json files_json = Json::object();
  // Entries dropped as empty on reading are not written back.
  for (const auto& [kind, entry] : files) files_json[kind] = entry.to_json();
  out["files"] = std::move(files_json);
  return out;
}

CurrentSourcePointer CurrentSourcePointer::from_json(const Json& value) {
  return CurrentSourcePointer{text_field(value, "sourceId"), text_field(value, "updatedAt"),
                              text_field(value, "updatedBy")};
}

Json CurrentSourcePointer::to_json() const {
  Json out = Json::object();
  out["sourceId"] = source_id;
  out["updatedAt"] = updated_at;
  out["updatedBy"] = updated_by;
  return out;
}

PublicSource PublicSource::of(const SourceManifest& m) {
  PublicSource p;
  p.source_id = m.source_id;
  p.uploaded_at = m.uploaded_at;
  p.uploaded_by = m.uploaded_by;
  for (const auto& [kind, entry] : m.files) {
    // Unknown kinds are dropped; the remaining kinds keep the manifest's order.
    if (!find_source_kind(kind)) continue;
    p.files.emplace_back(kind, File{entry.original_name, entry.size, entry.extension, entry.library_file_id});
  }
  return p;
}

PublicSource PublicSource::from_json(const Json& value) {
  PublicSource p;
  p.source_id = optional_text_field(value, "sourceId");
  p.uploaded_at = optional_text_field(value, "uploadedAt");
  p.uploaded_by = optional_text_field(value, "uploadedBy");
  const Json& files = field(value, "files");
  if (files.is_object()) {
    // Unlike of, this reader keeps every key of files, including unknown kinds and empty entries,
    // whose fields all read as nullopt.
    for (auto it = files.begin(); it != files.end(); ++it) {
      const Json& f = it.value();
      p.files.emplace_back(it.key(), File{optional_text_field(f, "originalName"), integer_field(f, "size"),
                                          optional_text_field(f, "extension"), optional_text_field(f, "libraryFileId")});
    }
  }
  return p;
}

Json PublicSource::to_json() const {
  Json out = Json::object();
  out["sourceId"] = or_null(source_id);
  out["uploadedAt"] = or_null(uploaded_at);
  out["uploadedBy"] = or_null(uploaded_by);
  Json files_json = Json::object();
  for (const auto& [kind, f] : files) {
    Json entry = Json::object();
    entry["originalName"] = or_null(f.original_name);
    entry["size"] = or_null(f.size);
    entry["extension"] = or_null(f.extension);
    entry["libraryFileId"] = or_null(f.library_file_id);
    files_json[kind] = std::move(entry);
  }
  out["files"] = std::move(files_json);
  return out;
}

TemplateBrief TemplateBrief::from_json(const Json& value) {
  // Either field reads as nullopt when absent, and to_json writes it back as null.
  return TemplateBrief{optional_text_field(value, "id"), optional_text_field(value, "label")};
}

Json TemplateBrief::to_json() const {
  Json out = Json::object();
  out["id"] = or_null(id);
  out["label"] = or_null(label);
  return out;
}

}  // namespace tarnwick
