// The PBF side of the import: libosmium's reader decodes the blobs on its own threads and
// hands over the nodes and ways in file order; the rules are those of the XML import.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <osmium/index/map/dense_file_array.hpp>
#include <osmium/io/pbf_input.hpp>
#include <osmium/io/reader.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/way.hpp>
#include <span>
#include <string>

#include "server/addresses/detail/limits.hpp"
#include "server/addresses/detail/node_table.hpp"
#include "server/addresses/osm_import.hpp"
#include "server/addresses/osm_input.hpp"
#include "server/geo/coordinate.hpp"

namespace roavik {
namespace {

// Node locations by ID. An extract's nodes fit our node table (16 bytes a node in ID order,
// exact doubles). Above some tens of millions of nodes, libosmium's dense array in an unlinked
// temporary file holds them instead (8 bytes an ID, in the page cache rather than in resident
// memory); IDs it cannot index stay in the table.
class pbfNodes {
 public:
  explicit pbfNodes(bool dense) {
    if (dense) dense_ = std::make_unique<denseArray>();
  }

  void put(osmium::object_id_type id, double lat, double lon, osmium::Location loc) {
    if (dense_ && id >= 0 && id < maxDenseId) {
      dense_->set(static_cast<osmium::unsigned_object_id_type>(id), loc);
    } else {
      table_.put(id, lat, lon);
    }
  }

  std::optional<std::pair<double, double>> get(osmium::object_id_type id) const {
    if (dense_ && id >= 0 && id < maxDenseId) {
      const osmium::Location loc =
          dense_->get_noexcept(static_cast<osmium::unsigned_object_id_type>(id));
      if (loc.is_undefined()) return std::nullopt;
      return std::pair{loc.lat_without_check(), loc.lon_without_check()};
    }
    return table_.get(id);
  }

 private:
  using denseArray =
      osmium::index::map::DenseFileArray<osmium::unsigned_object_id_type, osmium::Location>;
  // A larger ID would make a sparse file beyond what file systems allow.
  static constexpr osmium::object_id_type maxDenseId = osmium::object_id_type{1} << 36;

  std::unique_ptr<denseArray> dense_;
  detail::nodeTable table_;
};

class pbfImporter {
 public:
  explicit pbfImporter(bool dense) : nodes_(dense) {}

  /** Handles one node or way; false with error() set to stop. */
  bool node(const osmium::Node& n) {
    // An absent location reads as (0, 0), as absent attributes do in XML; libosmium writes
    // such a node to XML without lat and lon.
    osmium::Location loc = n.location();
    double lat = 0, lon = 0;
    if (loc) {
      lat = loc.lat_without_check();
      lon = loc.lon_without_check();
    } else {
      loc = osmium::Location(std::int32_t{0}, std::int32_t{0});
    }
    if (!validCoordinate(lat, lon)) return true;
    nodes_.put(n.id(), lat, lon, loc);
    if (n.tags().empty()) return true;
    std::string label = label_(n.tags());
    if (label.empty()) return true;
    if (label.size() > detail::maxLabelBytes) return tooLong("node", n.id());
    out_.push_back({lat, lon, std::move(label)});
    return true;
  }

  bool way(const osmium::Way& w) {
    if (w.tags().empty()) return true;
    std::string label = label_(w.tags());
    if (label.empty()) return true;
    if (label.size() > detail::maxLabelBytes) return tooLong("way", w.id());
    const osmium::WayNodeList& refs = w.nodes();
    std::size_t n = refs.size();
    // A closed ring counts its shared node once.
    if (n > 1 && refs[0].ref() == refs[n - 1].ref()) --n;
    if (n == 0) return true;
    double sumLat = 0, sumLon = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto node = nodes_.get(refs[i].ref());
      if (!node) return true;
      sumLat += node->first;
      sumLon += node->second;
    }
    const auto count = static_cast<double>(n);
    out_.push_back({sumLat / count, sumLon / count, std::move(label)});
    return true;
  }

  const std::string& error() const { return error_; }
  std::vector<addressPoint> take() { return std::move(out_); }

 private:
  bool tooLong(const char* what, osmium::object_id_type id) {
    error_ = std::string("OSM PBF ") + what + " " + std::to_string(id) +
             ": address label longer than 65536 bytes";
    return false;
  }

  // The label of the address tags only; the rest never leave libosmium's buffer.
  // The slots are reused, so their strings keep their buffers from one object to the next.
  std::string label_(const osmium::TagList& tags) {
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

  pbfNodes nodes_;
  std::vector<osmTag> tags_;
  std::vector<addressPoint> out_;
  std::string error_;
};

}  // namespace

Result<std::vector<addressPoint>> importPbf(const std::string& path, pbfNodeStore store) {
  bool dense = store == pbfNodeStore::file;
  if (store == pbfNodeStore::bySize) {
    // About ten bytes of PBF a node: this is some fifty million nodes.
    struct stat st;
    dense = ::stat(path.c_str(), &st) == 0 && st.st_size > (off_t{512} << 20);
  }
  try {
    pbfImporter im(dense);
    osmium::io::Reader reader(osmium::io::File(path, "pbf"),
                              osmium::osm_entity_bits::node | osmium::osm_entity_bits::way,
                              osmium::io::read_meta::no);
    while (osmium::memory::Buffer buffer = reader.read()) {
      for (const osmium::memory::Item& item : buffer) {
        bool ok = true;
        if (item.type() == osmium::item_type::node) {
          ok = im.node(static_cast<const osmium::Node&>(item));
        } else if (item.type() == osmium::item_type::way) {
          ok = im.way(static_cast<const osmium::Way&>(item));
        }
        if (!ok) return Error(im.error());
      }
    }
    reader.close();
    std::vector<addressPoint> out = im.take();
    if (out.empty()) return Error("no usable node/way addresses found in OSM PBF");
    return out;
  } catch (const std::bad_alloc&) {
    return Error("read OSM PBF " + path + ": out of memory");
  } catch (const std::exception& e) {
    return Error("read OSM PBF " + path + ": " + e.what());
  }
}

}  // namespace roavik
