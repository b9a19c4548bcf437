// Writes a deterministic synthetic OSM XML extract to standard output, shaped like a state
// extract written by osmium: NODES nodes in ascending ID order (15% of them address points,
// 80% corners of closed building ways, 70% of which carry addresses, 5% on roads), then the
// ways. Usage: addresses_gen [NODES [MAXID]]   (default 2000000 nodes, IDs about 2 apart; with
// MAXID the IDs spread evenly up to about MAXID, as in a country cut from today's planet)
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::uint64_t state = 0x9e3779b97f4a7c15ULL;
std::uint64_t next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}
double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

const char* const streets[] = {
    "Main Street",    "Capitol Street", "State Street",   "Oak Avenue", "Pine Hill Road",
    "Magnolia Drive", "Church Street",  "Lakeland Drive", "Highway 49", "Old Canton Road"};
const char* const cities[] = {"Jackson", "Gulfport", "Hattiesburg", "Biloxi",
                              "Tupelo",  "Meridian", "Southaven",   "Olive Branch"};

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

void addressTags(std::string& out, std::uint64_t n, const char* indent) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%s<tag k=\"addr:housenumber\" v=\"%llu\"/>\n%s<tag k=\"addr:street\" v=\"%s\"/>\n"
                "%s<tag k=\"addr:city\" v=\"%s\"/>\n%s<tag k=\"addr:postcode\" v=\"39%03llu\"/>\n",
                indent, ull(n % 9000 + 1), indent, streets[n % 10], indent, cities[n % 8], indent,
                ull(n % 1000));
  out += buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const std::uint64_t maxId = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  // The mean step between IDs; 2 gives the default's steps of 1 to 3.
  const std::uint64_t stride = maxId / (nodes == 0 ? 1 : nodes) > 2 ? maxId / nodes : 2;
  std::string out;
  out.reserve(1 << 20);
  auto flush = [&out](bool force) {
    if (out.size() > (1 << 19) || force) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  };
  out += "<?xml version='1.0' encoding='UTF-8'?>\n";
  out += "<osm version=\"0.6\" generator=\"roavik addresses_gen\">\n";
  out += "  <bounds minlat=\"30.1\" minlon=\"-91.6\" maxlat=\"35\" maxlon=\"-88.1\"/>\n";

  // Per 20 nodes: 3 address nodes, 16 building corners (4 buildings), 1 road node.
  std::uint64_t id = 1000;
  std::vector<std::array<std::uint64_t, 4>> buildings;
  std::vector<std::uint64_t> road;
  std::array<std::uint64_t, 4> corners{};
  for (std::uint64_t i = 0; i < nodes;) {
    const double lat = 30.2 + uniform() * 4.7, lon = -91.5 + uniform() * 3.3;
    for (int k = 0; k < 20 && i < nodes; ++k, ++i) {
      id += 1 + next() % (2 * stride - 1);
      const double la = lat + (uniform() - 0.5) * 0.002, lo = lon + (uniform() - 0.5) * 0.002;
      char head[320];
      std::snprintf(head, sizeof head,
                    "  <node id=\"%llu\" version=\"%llu\" timestamp=\"2024-05-01T12:00:00Z\" "
                    "uid=\"%llu\" user=\"mapper\" changeset=\"%llu\" lat=\"%.7f\" lon=\"%.7f\"",
                    ull(id), ull(1 + next() % 5), ull(next() % 100000), ull(next() % 90000000), la,
                    lo);
      out += head;
      if (k < 3) {
        out += ">\n";
        addressTags(out, id, "    ");
        out += "  </node>\n";
      } else {
        out += "/>\n";
      }
      if (k >= 3 && k < 19) {
        corners[static_cast<std::size_t>((k - 3) % 4)] = id;
        if ((k - 3) % 4 == 3) buildings.push_back(corners);
      } else if (k == 19) {
        road.push_back(id);
      }
      flush(false);
    }
  }
  std::uint64_t wid = 1;
  for (std::size_t b = 0; b < buildings.size(); ++b) {
    char head[64];
    std::snprintf(head, sizeof head, "  <way id=\"%llu\" version=\"1\">\n", ull(wid++));
    out += head;
    for (int c = 0; c < 5; ++c) {
      std::snprintf(head, sizeof head, "    <nd ref=\"%llu\"/>\n", ull(buildings[b][c % 4]));
      out += head;
    }
    out += "    <tag k=\"building\" v=\"yes\"/>\n";
    if (b % 10 < 7) addressTags(out, buildings[b][0], "    ");
    out += "  </way>\n";
    flush(false);
  }
  for (std::size_t r = 0; r + 10 <= road.size(); r += 10) {
    char head[64];
    std::snprintf(head, sizeof head, "  <way id=\"%llu\" version=\"1\">\n", ull(wid++));
    out += head;
    for (std::size_t c = r; c < r + 10; ++c) {
      std::snprintf(head, sizeof head, "    <nd ref=\"%llu\"/>\n", ull(road[c]));
      out += head;
    }
    out += "    <tag k=\"highway\" v=\"residential\"/>\n  </way>\n";
    flush(false);
  }
  out += "</osm>\n";
  flush(true);
  return 0;
}
