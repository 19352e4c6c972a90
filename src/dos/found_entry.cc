// The one record of what the directory services came by last, handed to the
// call that follows for that very name: noted by get attributes, find first
// and find next, read and changed in place by find first and the open,
// dropped by every other call of the directory services.
#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"

namespace litseek {

namespace {
// Written for every entry a walk finds: on cache lines of its own, so that
// no variable the workers keep reading shares one with it.
alignas(64) FoundEntry noted;

// A walk's entries carry no DOS name: nothing to copy but the length.
void copy_typed(BoundedString& to, const BoundedString& from) {
  to.length = 0;
  if (from.length != 0) bounded_assign(to, bounded_view(from));
}
}  // namespace

FoundEntry::FoundEntry(FoundEntry&& other) noexcept
    : kind(other.kind),
      path(std::move(other.path)),
      st(other.st),
      attributes(other.attributes),
      fd(other.fd),
      ahead(std::move(other.ahead)) {
  copy_typed(typed, other.typed);
  other.kind = FoundKind::none;
  other.path.clear();
  other.fd = -1;
}

FoundEntry& FoundEntry::operator=(FoundEntry&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close_descriptor(fd);
    kind = other.kind;
    path = std::move(other.path);
    st = other.st;
    attributes = other.attributes;
    fd = other.fd;
    ahead = std::move(other.ahead);
    copy_typed(typed, other.typed);
    other.kind = FoundKind::none;
    other.path.clear();
    other.fd = -1;
  }
  return *this;
}

FoundEntry::~FoundEntry() {
  if (fd >= 0) close_descriptor(fd);
}

int FoundEntry::release_fd() {
  const int kept = fd;
  fd = -1;
  return kept;
}

void note_found_entry(FoundEntry&& entry) { noted = std::move(entry); }

FoundEntry* found_entry_for(std::string_view path) {
  if (noted.kind != FoundKind::none && noted.path == path) return &noted;
  drop_found_entry();
  return nullptr;
}

FoundEntry* found_entry_typed(std::string_view name) {
  if (noted.kind == FoundKind::none || noted.typed.length == 0 ||
      bounded_view(noted.typed) != name)
    return nullptr;
  return &noted;
}

FoundEntry& found_entry_to_fill() {
  drop_found_entry();
  noted.attributes = 0;
  noted.typed.length = 0;
  return noted;
}

// In place: the path and status stay behind unread until the next note.
void drop_found_entry() {
  if (noted.fd >= 0) close_descriptor(noted.fd);
  noted.fd = -1;
  noted.ahead.reset();
  noted.kind = FoundKind::none;
}

}  // namespace litseek
