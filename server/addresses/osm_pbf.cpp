// The PBF side of the import. A file whose header says it is sorted (nodes, then ways, each by
// ID: every extract and planet file) is read in two passes, as osmium tags-filter reads: the ways
// first, keeping the address ways with the IDs of their nodes, then the nodes, keeping the address
// nodes and the locations of just the nodes those ways need. Memory then grows with the
// addresses, not with the file's node count or its highest node ID, and nothing goes to disk.
// Any other file is read once in file order with every node in the node table, so a way sees
// only the nodes before it, as in XML. libosmium's reader decodes the blobs on its own threads;
// the rules are those of the XML import, and both ways give its addresses in its order.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <osmium/io/pbf_input.hpp>
#include <osmium/io/reader.hpp>
#include <osmium/osm/location.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/way.hpp>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "server/addresses/detail/limits.hpp"
#include "server/addresses/detail/node_table.hpp"
#include "server/addresses/osm_import.hpp"
#include "server/addresses/osm_input.hpp"
#include "server/geo/coordinate.hpp"

namespace roavik {
namespace {

// The label of the address tags only; the rest never leave libosmium's buffer. The slots are
// reused, so their strings keep their buffers from one object to the next.
class labeller {
 public:
  std::string operator()(const osmium::TagList& tags) {
    std::size_t n = 0;
    for (const osmium::Tag& t : tags) {
      if (std::strncmp(t.key(), "addr:", 5) != 0) continue;
      if (n == tags_.size()) tags_.emplace_back();
      tags_[n].Key.assign(t.key());
      tags_[n].Value.assign(t.value());
      ++n;
    }
    if (n == 0) return {};
    return addressLabel(std::span<const osmTag>(tags_.data(), n));
  }

 private:
  std::vector<osmTag> tags_;
};

std::string tooLong(const char* what, osmium::object_id_type id) {
  return std::string("OSM PBF ") + what + " " + std::to_string(id) +
         ": address label longer than 65536 bytes";
}

// What a handler says after an object: go on, stop here, or stop with an error.
struct step {
  bool stop = false;
  std::string error;
};
// An error text, empty for none: only an error stops.
step failed(std::string text) { return {!text.empty(), std::move(text)}; }

// Reads the objects of the types bits names, in file order, until f says stop.
template <class F>
Result<void> readAll(const std::string& path, osmium::osm_entity_bits::type bits, F&& f) {
  osmium::io::Reader reader(osmium::io::File(path, "pbf"), bits, osmium::io::read_meta::no);
  while (osmium::memory::Buffer buffer = reader.read()) {
    for (const osmium::memory::Item& item : buffer) {
      step s;
      if constexpr (std::is_same_v<decltype(f(item)), step>) {
        s = f(item);
      } else {
        s = failed(f(item));
      }
      if (!s.error.empty()) return Error(std::move(s.error));
      if (s.stop) {
        reader.close();
        return {};
      }
    }
  }
  reader.close();
  return {};
}

// The address ways of the first pass: labels and node IDs, and later the nodes' locations.
class wayAddresses {
 public:
  std::string add(const osmium::Way& w) {
    if (w.tags().empty()) return {};
    std::string label = label_(w.tags());
    if (label.empty()) return {};
    if (label.size() > detail::maxLabelBytes) return tooLong("way", w.id());
    const osmium::WayNodeList& refs = w.nodes();
    std::size_t n = refs.size();
    // A closed ring counts its shared node once.
    if (n > 1 && refs[0].ref() == refs[n - 1].ref()) --n;
    if (n == 0) return {};
    ways_.push_back({std::move(label), refs_.size(), n});
    for (std::size_t i = 0; i < n; ++i) refs_.push_back(refs[i].ref());
    return {};
  }

  /** Sorts out the IDs to look for; call once, after the ways. */
  void seal() {
    needed_ = refs_;
    std::sort(needed_.begin(), needed_.end());
    needed_.erase(std::unique(needed_.begin(), needed_.end()), needed_.end());
    needed_.shrink_to_fit();
    locations_.assign(needed_.size(), osmium::Location());
  }

  /** Keeps loc for id if a way needs it; a later node of the same ID replaces an earlier one. */
  void offer(osmium::object_id_type id, osmium::Location loc) {
    // Files list their nodes by ascending ID: the search starts where the last one ended.
    if (next_ < needed_.size() && needed_[next_] < id) {
      const auto from = needed_.begin() + static_cast<std::ptrdiff_t>(next_);
      next_ = static_cast<std::size_t>(std::lower_bound(from, needed_.end(), id) - needed_.begin());
    } else if (next_ > 0 && needed_[next_ - 1] >= id) {
      next_ = static_cast<std::size_t>(std::lower_bound(needed_.begin(), needed_.end(), id) -
                                       needed_.begin());
    }
    if (next_ < needed_.size() && needed_[next_] == id) locations_[next_++] = loc;
  }

  /** The ways whose nodes all have a location, at the mean of those nodes, in file order. */
  void appendTo(std::vector<addressPoint>& out) {
    for (way& w : ways_) {
      double sumLat = 0, sumLon = 0;
      bool whole = true;
      for (std::size_t i = 0; i < w.count && whole; ++i) {
        const osmium::object_id_type id = refs_[w.first + i];
        const auto at = std::lower_bound(needed_.begin(), needed_.end(), id);
        const osmium::Location loc = locations_[static_cast<std::size_t>(at - needed_.begin())];
        // Still undefined: no usable node of that ID in the file.
        whole = loc.is_defined();
        sumLat += loc.lat_without_check();
        sumLon += loc.lon_without_check();
      }
      if (!whole) continue;
      const auto count = static_cast<double>(w.count);
      out.push_back({sumLat / count, sumLon / count, std::move(w.label)});
    }
  }

 private:
  struct way {
    std::string label;
    std::size_t first;
    std::size_t count;
  };
  labeller label_;
  std::vector<way> ways_;
  std::vector<osmium::object_id_type> refs_;
  std::vector<osmium::object_id_type> needed_;
  std::vector<osmium::Location> locations_;
  std::size_t next_ = 0;
};

// A node's location as the import reads it, if it is usable: an absent location reads as
// (0, 0), as absent attributes do in XML (libosmium writes such a node to XML without lat and lon).
bool usableLocation(const osmium::Node& n, osmium::Location& loc, double& lat, double& lon) {
  loc = n.location();
  lat = 0;
  lon = 0;
  if (loc) {
    lat = loc.lat_without_check();
    lon = loc.lon_without_check();
  } else {
    loc = osmium::Location(std::int32_t{0}, std::int32_t{0});
  }
  return validCoordinate(lat, lon);
}

// The node's own address, if it has one, into out; an error text to stop.
std::string nodeAddress(const osmium::Node& n, double lat, double lon, labeller& label,
                        std::vector<addressPoint>& out) {
  if (n.tags().empty()) return {};
  std::string text = label(n.tags());
  if (text.empty()) return {};
  if (text.size() > detail::maxLabelBytes) return tooLong("node", n.id());
  out.push_back({lat, lon, std::move(text)});
  return {};
}

// One pass in file order, every usable node in the table.
Result<std::vector<addressPoint>> inFileOrder(const std::string& path) {
  detail::nodeTable nodes;
  labeller label;
  std::vector<addressPoint> out;
  Result<void> read = readAll(path, osmium::osm_entity_bits::node | osmium::osm_entity_bits::way,
                              [&](const osmium::memory::Item& item) -> std::string {
                                if (item.type() == osmium::item_type::node) {
                                  const auto& n = static_cast<const osmium::Node&>(item);
                                  osmium::Location loc;
                                  double lat, lon;
                                  if (!usableLocation(n, loc, lat, lon)) return {};
                                  nodes.put(n.id(), lat, lon);
                                  return nodeAddress(n, lat, lon, label, out);
                                }
                                if (item.type() != osmium::item_type::way) return {};
                                const auto& w = static_cast<const osmium::Way&>(item);
                                if (w.tags().empty()) return {};
                                std::string text = label(w.tags());
                                if (text.empty()) return {};
                                if (text.size() > detail::maxLabelBytes)
                                  return tooLong("way", w.id());
                                const osmium::WayNodeList& refs = w.nodes();
                                std::size_t n = refs.size();
                                if (n > 1 && refs[0].ref() == refs[n - 1].ref()) --n;
                                if (n == 0) return {};
                                double sumLat = 0, sumLon = 0;
                                for (std::size_t i = 0; i < n; ++i) {
                                  const auto node = nodes.get(refs[i].ref());
                                  if (!node) return {};
                                  sumLat += node->first;
                                  sumLon += node->second;
                                }
                                const auto count = static_cast<double>(n);
                                out.push_back({sumLat / count, sumLon / count, std::move(text)});
                                return {};
                              });
  if (!read) return read.error();
  return out;
}

// Ways, then nodes, of a sorted file.
Result<std::vector<addressPoint>> inTwoPasses(const std::string& path) {
  wayAddresses ways;
  Result<void> first =
      readAll(path, osmium::osm_entity_bits::way, [&ways](const osmium::memory::Item& item) {
        if (item.type() != osmium::item_type::way) return step{};
        return failed(ways.add(static_cast<const osmium::Way&>(item)));
      });
  if (!first) return first.error();
  ways.seal();

  std::vector<addressPoint> out;
  labeller label;
  // In a sorted file the first way ends the nodes: the rest need not be unpacked again.
  Result<void> second = readAll(path, osmium::osm_entity_bits::node | osmium::osm_entity_bits::way,
                                [&](const osmium::memory::Item& item) -> step {
                                  if (item.type() != osmium::item_type::node) {
                                    return step{item.type() == osmium::item_type::way, {}};
                                  }
                                  const auto& n = static_cast<const osmium::Node&>(item);
                                  osmium::Location loc;
                                  double lat, lon;
                                  if (!usableLocation(n, loc, lat, lon)) return {};
                                  ways.offer(n.id(), loc);
                                  return failed(nodeAddress(n, lat, lon, label, out));
                                });
  if (!second) return second.error();
  ways.appendTo(out);
  return out;
}

}  // namespace

Result<std::vector<addressPoint>> importPbf(const std::string& path) {
  try {
    bool sorted = false;
    {
      osmium::io::Reader header(osmium::io::File(path, "pbf"), osmium::osm_entity_bits::nothing);
      sorted = header.header().get("sorting") == "Type_then_ID";
      header.close();
    }
    Result<std::vector<addressPoint>> out = sorted ? inTwoPasses(path) : inFileOrder(path);
    if (out && out->empty()) return Error("no usable node/way addresses found in OSM PBF");
    return out;
  } catch (const std::bad_alloc&) {
    return Error("read OSM PBF " + path + ": out of memory");
  } catch (const std::exception& e) {
    return Error("read OSM PBF " + path + ": " + e.what());
  }
}

}  // namespace roavik
