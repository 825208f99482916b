// ornasample: writes the generated sample game (one folder per version) for demos.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/samplegame/sample_game.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ornasample OUT_DIR [versions, default 3] [KiB per map, default 256] [maps, default 6]\n"
                 "                  [map folders, default 0: maps past the sixth in data/maps/zoneK/]\n");
    return 2;
  }
  sample::SampleGameOptions options;
  if (argc > 2) options.versions = std::atoi(argv[2]);
  // The third argument counts KiB, so "256" becomes 262144 bytes per map.
  if (argc > 3) options.map_size = static_cast<size_t>(std::atoi(argv[3])) * 1024;
  if (argc > 4) options.map_files = std::atoi(argv[4]);
  if (argc > 5) options.map_folders = std::atoi(argv[5]);
  // MakeSampleGame writes every version folder before anything is printed, then each returned
  // folder path is printed on its own line, in version order.
  for (const std::string& folder : sample::MakeSampleGame(argv[1], options)) std::printf("%s\n", folder.c_str());
  // rules.txt goes beside the version folders in OUT_DIR; if it cannot be opened, it is skipped
  // and the program still exits with 0.
  std::FILE* rules = std::fopen((std::string(argv[1]) + "/rules.txt").c_str(), "w");
  if (rules != nullptr) {
    std::fputs(sample::SampleRules().c_str(), rules);
    std::fclose(rules);
  }
  return 0;
}
