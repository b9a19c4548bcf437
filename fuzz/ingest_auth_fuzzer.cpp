// The hub's check of the authentication record on arbitrary records and payloads: never a crash,
// a stranger's record never passes, and a record made with the key for the payload passes once
// and is a replay the second time.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datapoint/ingest_auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % (size);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view record = input.substr(0, std::min(split, input.size()));
  const std::string_view payload = input.substr(record.size());
  auto key = roavik::ParseIngestKey("car-1:000102030405060708090a0b0c0d0e0f");
  if (!key) std::abort();
  const std::uint64_t now = 1700000000000;
  roavik::AuthChecker checker({*key}, 8);
  // Whatever the input, it is no record made with the key for now (that would need the tag;
  // the corpus holds only stale ones).
  if (!checker.check(record, payload, now).refusal) std::abort();
  const std::string made = roavik::MakeAuthRecord(*key, now, payload);
  if (checker.check(made, payload, now).refusal) std::abort();
  if (checker.check(made, payload, now).refusal != roavik::AuthRefusal::replayed) std::abort();
  return 0;
}
