// The packed time of a directory record: a host time as DOS keeps the last
// write of a file, in local time.
#include <ctime>

#include "dos/find_internal.h"

namespace litseek {

namespace {

constexpr PackedTime dos_epoch = {0, (1 << 5) | 1};
constexpr PackedTime dos_last_time = {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};

// The local time of the start of the last minute converted: the files of
// one directory were mostly written within a few minutes, and within one
// minute of UTC the local time moves on with it (zones differ from UTC by
// whole minutes since long before 1980).
struct MinuteCache {
  bool valid = false;
  std::time_t minute = 0;  // t / 60 of the minute converted
  struct tm local;
};
MinuteCache minute_cache;

}  // namespace

PackedTime pack_time(std::time_t t) {
  const std::time_t minute = t >= 0 ? t / 60 : (t - 59) / 60;
  const std::time_t start = minute * 60;
  if (!minute_cache.valid || minute_cache.minute != minute) {
    minute_cache.valid = ::localtime_r(&start, &minute_cache.local) != nullptr;
    minute_cache.minute = minute;
    if (!minute_cache.valid) return dos_epoch;
  }
  struct tm local = minute_cache.local;
  if (local.tm_sec == 0) {
    local.tm_sec = static_cast<int>(t - start);
  } else if (::localtime_r(&t, &local) == nullptr) {  // a zone off by seconds
    return dos_epoch;
  }
  int year = local.tm_year + 1900;
  if (year < 1980) return dos_epoch;
  if (year > 2107) return dos_last_time;
  return {static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                     (local.tm_sec / 2)),
          static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                     local.tm_mday)};
}

}  // namespace litseek
