// settings_docs SOURCE_DIR [--write]: the man pages' ENVIRONMENT sections and the README's
// tables of settings are written from the programs' tables. Without --write it checks them, and
// that every ROAVIK_* name in a program's sources is a declared row of that program; it exits 1
// naming what differs. With --write it rewrites the sections in place.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/main/settings.hpp"
#include "server/main/settings.hpp"

namespace {

namespace fs = std::filesystem;
using roavik::setting;

struct program {
  std::string name;
  std::string sources;  // folder whose code reads the settings
  std::span<const setting* const> rows;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what lies between begin and end (both kept); false when either is missing.
bool splice(std::string& text, const std::string& begin, const std::string& end,
            const std::string& body) {
  const std::size_t b = text.find(begin);
  if (b == std::string::npos) return false;
  const std::size_t from = b + begin.size();
  const std::size_t e = text.find(end, from);
  if (e == std::string::npos) return false;
  text.replace(from, e - from, body);
  return true;
}

// Every ROAVIK_* name in text, a _FILE form as its setting's name (std::regex trips a GCC 12
// warning under the sanitizers).
std::vector<std::string> namesIn(const std::string& text) {
  const auto nameChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::vector<std::string> names;
  for (std::size_t at = text.find("ROAVIK_"); at != std::string::npos;
       at = text.find("ROAVIK_", at + 1)) {
    std::size_t end = at;
    while (end < text.size() && nameChar(text[end])) ++end;
    std::string n = text.substr(at, end - at);
    while (n.ends_with("_")) n.pop_back();
    if (n.ends_with("_FILE")) n.resize(n.size() - 5);
    if (n != "ROAVIK") names.push_back(std::move(n));  // "ROAVIK_*" speaks of them all
    at = end - 1;
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: settings_docs SOURCE_DIR [--write]\n", stderr);
    return 2;
  }
  const fs::path src = argv[1];
  const bool write = argc > 2 && std::string(argv[2]) == "--write";
  const std::vector<program> programs = {
      {"roavik-hub", "server", roavik::settings::all},
      {"roavik", "client", roavik::collector::settings::all},
  };
  int failures = 0;
  const auto fail = [&failures](const std::string& what) {
    std::fputs((what + "\n").c_str(), stderr);
    ++failures;
  };

  const fs::path readmePath = src / "README.md";
  std::string readme = readAll(readmePath);
  const std::string readmeWas = readme;
  for (const program& p : programs) {
    const fs::path manPath = src / "packaging/man" / (p.name + ".1");
    std::string man = readAll(manPath);
    const std::string manWas = man;
    // The section's last line break is the one before the next section.
    std::string body = roavik::manEnvironment(p.rows);
    body.pop_back();
    if (!splice(man, ".SH ENVIRONMENT\n", "\n.SH ", body)) {
      fail(manPath.string() + ": no ENVIRONMENT section followed by another section");
    }
    // Blank lines around the table end it before the closing marker.
    if (!splice(readme, "<!-- settings of " + p.name + " -->\n", "<!-- end of settings -->",
                "\n" + roavik::markdownSettings(p.rows) + "\n")) {
      fail(readmePath.string() + ": no table of the settings of " + p.name);
    }
    if (man != manWas) {
      if (write) {
        std::ofstream(manPath, std::ios::binary) << man;
      } else {
        fail(manPath.string() + ": ENVIRONMENT differs from the table of " + p.name +
             "; run settings_docs SOURCE_DIR --write");
      }
    }

    // A name read around the table would be missing from both lists.
    std::set<std::string> declared;
    for (const setting* s : p.rows) declared.emplace(s->name);
    for (const fs::directory_entry& f : fs::recursive_directory_iterator(src / p.sources)) {
      const std::string file = f.path().filename().string();
      const bool code = file.ends_with(".cpp") || file.ends_with(".hpp");
      if (!f.is_regular_file() || !code || file.ends_with("_test.cpp")) continue;
      const std::string text = readAll(f.path());
      for (const std::string& n : namesIn(text)) {
        if (!declared.contains(n)) {
          fail(f.path().string() + ": " + n + " is not in the table of " + p.name);
        }
      }
    }
  }
  if (readme != readmeWas) {
    if (write) {
      std::ofstream(readmePath, std::ios::binary) << readme;
    } else {
      fail(readmePath.string() + ": the tables of settings differ; run settings_docs --write");
    }
  }
  return failures == 0 ? 0 : 1;
}
