/*
 * Builds one in-memory map from relative path to content for version 1, then for each later
 * version changes that map in place and writes a full snapshot of it to root/vN. Binary, Text and
 * Edit take all their randomness from their seeds, so the same options reproduce the same trees.
 * Versions build on each other: each one edits the files the previous one held. Version 2 deletes
 * data/old.txt and adds two files; version 3 restores old.txt byte for byte and adds a nested
 * file.
 */
#include "tools/samplegame/sample_game.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace sample {
namespace fs = std::filesystem;
namespace {

// Alternates 4096-byte blocks: even blocks hold bytes computed from the index and seed, for
// example i = 8 with seed 1 gives (104 + 1) >> 3 = 13, and odd blocks hold mt19937 output cut to
// one byte.
std::string Binary(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Half structured (compressible, delta-friendly), half noise.
    out[i] = static_cast<char>((i / 4096) % 2 == 0 ? (i * 13 + seed) >> 3 : rng());
  }
  return out;
}

// Keys STR_0 onward are the same for every seed; only the numbers after them, each below 100000,
// depend on the seed.
std::string Text(int lines, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "STR_" + std::to_string(i) + " = \"message number " + std::to_string(rng() % 100000) + "\"\n";
  }
  return out;
}

// Changes about `percent` % of the bytes in 4 KiB blocks and inserts one block.
std::string Edit(std::string data, int percent, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t blocks = data.size() / 4096;
  for (size_t b = 0; b < blocks; ++b) {
    // One draw decides each block, and a chosen block takes 4096 more draws, so earlier picks
    // shift the later ones; bytes past the last full block are never rewritten.
    if (static_cast<int>(rng() % 100) >= percent) continue;
    for (size_t i = 0; i < 4096; ++i) data[b * 4096 + i] = static_cast<char>(rng());
  }
  // The inserted block moves every later byte by 4096; its position is rng() % size, so it can be
  // 0, and empty input stays empty.
  if (!data.empty()) data.insert(rng() % data.size(), Binary(4096, seed + 7));
  return data;
}

}  // namespace

std::string SampleRules() {
  return "# content group in the top byte, 1 in the low byte: never patched by delta\n"
         "data/video/* 0x00000001\n"
         "data/hd/* 0x01000000\n";
}

std::vector<std::string> MakeSampleGame(const std::string& root, const SampleGameOptions& options) {
  std::map<std::string, std::string> files;
  files["Binaries/ORNA.exe"] = Binary(options.map_size, options.seed);
  for (int m = 0; m < options.map_files; ++m) {
    char name[64];
    // With map_folders 2, map07 goes to zone01 and map08 to zone00; maps 0 to 5 always stay in
    // data/maps/.
    if (options.map_folders > 0 && m >= 6) {
      std::snprintf(name, sizeof(name), "data/maps/zone%02d/map%02d.pak", m % options.map_folders, m);
    } else {
      std::snprintf(name, sizeof(name), "data/maps/map%02d.pak", m);
    }
    files[name] = Binary(options.map_size, options.seed * 100 + static_cast<uint32_t>(m));
  }
  files["data/text/strings.txt"] = Text(2000, options.seed);
  files["$config/settings.ini"] = "[Game]\nResolution=1920x1080\n";
  files["data/video/intro.bik"] = Binary(options.map_size / 2, options.seed + 3);
  files["data/old.txt"] = Text(50, options.seed + 5);
  files["readme.txt"] = "The sample game.\n";
  // A copy of version 1's text, taken before any edit, so version 3 can bring back the same bytes.
  const std::string restored = files["data/old.txt"];

  std::vector<std::string> folders;
  for (int v = 1; v <= options.versions; ++v) {
    // With seed 1, version 2 uses 1002.
    uint32_t seed = options.seed * 1000 + static_cast<uint32_t>(v);
    if (v >= 2) {
      files["Binaries/ORNA.exe"] = Edit(files["Binaries/ORNA.exe"], 3, seed);
      int changed = 0;
      for (auto& [path, content] : files) {
        // changed counts the map files seen so far in sorted path order; version 2 edits those at
        // even counts 0, 2, 4, and version 3 those at odd ones.
        if (path.rfind("data/maps/", 0) == 0 && (changed++ % 2) == v % 2) content = Edit(content, 5, seed + changed);
      }
      files["data/text/strings.txt"] += "STR_V" + std::to_string(v) + " = \"new in version " + std::to_string(v) + "\"\n";
      // Regenerated from the version seed, so no video bytes are shared between versions.
      files["data/video/intro.bik"] = Binary(options.map_size / 2, seed + 3);
    }
    if (v == 2) {
      files.erase("data/old.txt");
      files["data/maps/map_new.pak"] = Binary(options.map_size, seed + 11);
      files["data/hd/textures.pak"] = Binary(options.map_size / 4, seed + 12);
    }
    if (v == 3) {
      files["data/old.txt"] = restored;
      files["data/a/b/c/deep.bin"] = Binary(5000, seed + 13);
    }
    std::string folder = root + "/v" + std::to_string(v);
    // Clears any earlier run, so a file deleted from the map does not stay behind in the folder.
    fs::remove_all(folder);
    for (const auto& [path, content] : files) {
      fs::path file = fs::path(folder) / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << content;
    }
    folders.push_back(folder);
  }
  return folders;
}

}  // namespace sample
