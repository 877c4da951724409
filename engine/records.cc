#include "engine/records.h"

#include <nlohmann/json.hpp>

#include "engine/platform/fs.h"

namespace trovella::engine {

namespace {

using Json = nlohmann::ordered_json;

// Strings are valid UTF-8 by construction; replace keeps a stray invalid byte
// (say, from a command-line root) from turning into an exception.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json to_value(const CleanableDir& d) {
  Json j;
  j["path"] = d.path;
  j["kind"] = d.kind;
  j["project"] = d.project;
  j["bytes"] = d.bytes;
  j["disk_bytes"] = d.disk_bytes;
  j["shared_bytes"] = d.shared_bytes;
  j["newest"] = d.newest;
  j["tracked"] = d.tracked;
  j["in_hidden"] = d.in_hidden;
  j["tracked_unknown"] = d.tracked_unknown;
  j["marker"] = d.marker;
  j["active"] = d.active;
  j["active_from"] = d.active_from;
  j["kept"] = d.kept;
  return j;
}

}  // namespace

std::string to_json(const CleanableDir& dir) {
  return dump(to_value(dir));
}

// Written record by record rather than as one document: a home folder's
// report holds tens of thousands of folders, and a whole document of them
// took several times the text's own size at the scan's peak.
std::string to_json(const ScanReport& report) {
  std::size_t guess = 256;
  for (const auto& d : report.dirs)
    guess += 240 + d.path.size() + d.project.size() + d.marker.size();
  std::string out;
  out.reserve(guess);
  out += "{\"dirs\":[";
  for (std::size_t i = 0; i < report.dirs.size(); ++i) {
    if (i != 0) out += ',';
    out += dump(to_value(report.dirs[i]));
  }
  out += "],";
  Json rest;
  rest["total_bytes"] = report.total_bytes;
  rest["total_count"] = report.total_count;
  rest["unreadable"] = report.unreadable;
  rest["root_id"] = report.root_id;
  rest["stopped"] = report.stopped;
  rest["not_entered"] = report.not_entered;
  out.append(dump(rest), 1);  // without its own opening brace
  return out;
}

std::string to_json(const ProgressEvent& event) {
  Json j;
  j["phase"] = event.phase;
  j["done"] = event.done;
  j["total"] = event.total;
  j["current"] = event.current;
  j["found"] = event.found;
  j["bytes_so_far"] = event.bytes_so_far;
  if (event.disk_so_far) j["disk_so_far"] = *event.disk_so_far;
  return dump(j);
}

namespace {

Json to_value(const std::vector<Holder>& holders) {
  Json list = Json::array();
  for (const auto& h : holders) {
    Json e;
    e["name"] = h.name;
    e["pid"] = h.pid;
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

std::string to_json(const DeleteReport& report) {
  Json failed = Json::array();
  for (const auto& f : report.failed) {
    Json e;
    e["path"] = f.path;
    e["error"] = f.error;
    e["removed_bytes"] = f.removed_bytes;
    e["code"] = f.code;
    e["held_by"] = to_value(f.held_by);
    // Only where something resisted, so that every other failure reads as
    // it always has.
    if (f.blocked) {
      Json blocked;
      blocked["entry"] = f.blocked->entry;
      blocked["count"] = f.blocked->count;
      e["blocked"] = std::move(blocked);
    }
    failed.push_back(std::move(e));
  }
  Json busy = Json::array();
  for (const auto& b : report.busy) {
    Json e;
    e["path"] = b.path;
    e["held_by"] = to_value(b.held_by);
    busy.push_back(std::move(e));
  }
  Json j;
  j["freed_bytes"] = report.freed_bytes;
  j["ok"] = report.ok;
  j["failed"] = std::move(failed);
  j["cancelled"] = report.cancelled;
  j["freed_disk_bytes"] = report.freed_disk_bytes;
  j["busy"] = std::move(busy);
  return dump(j);
}

std::string to_json(const ScanError& error) {
  Json j;
  j["code"] = error.code;
  j["path"] = error.path;
  j["reason"] = error.reason;
  j["text"] = error.text;
  return dump(j);
}

std::string json_string(const std::string& text) {
  return dump(Json(text));
}

std::string error_code(platform::ErrorKind kind) {
  using platform::ErrorKind;
  switch (kind) {
    case ErrorKind::kNotFound:
      return "not_found";
    case ErrorKind::kNotDirectory:
      return "not_directory";
    case ErrorKind::kLink:
      return "outside_root";
    case ErrorKind::kMountPoint:
      return "mount_point";
    case ErrorKind::kChanged:
      return "changed";
    case ErrorKind::kBusy:
    case ErrorKind::kInUse:
      return "in_use";
    case ErrorKind::kDenied:
      return "denied";
    case ErrorKind::kExhausted:
      return "too_few_descriptors";
    case ErrorKind::kUnchecked:
      return "unchecked";
    case ErrorKind::kNone:
    case ErrorKind::kOther:
      break;
  }
  return "other";
}

}  // namespace trovella::engine
