// A generated sample game of several versions, for tests, the demo and benchmarks: binary and
// text files, changes of a few percent, additions, a deletion that a later version restores,
// unchanged files, a "$"-prefixed path, a never-delta video file and nested folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sample {

struct SampleGameOptions {
  int versions = 3;
  int map_files = 6;              // data/maps/mapNN.pak
  // With map_folders > 0, maps past the sixth go into data/maps/zoneK/ (K < map_folders), so that
  // a larger game also has more folders to create, fill and empty.
  int map_folders = 0;
  size_t map_size = 256 * 1024;   // bytes of each map in the first version
  uint32_t seed = 1;
};

// Writes root/v1 ... root/vN and returns the folders in order.
std::vector<std::string> MakeSampleGame(const std::string& root, const SampleGameOptions& options);

// The rule file that marks the video as content group 0, flag 1 (never patched by delta).
std::string SampleRules();

}  // namespace sample
