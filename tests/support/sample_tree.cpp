// Writes a small tree of frames to try fieldsplit on.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "tests/support/bmp.h"

namespace fs = std::filesystem;

namespace {

// An ofstream creates no folders, so the parents are made first. Binary mode stops Windows from
// writing each 0x0A byte as two bytes, which would break the sizes stated in the header.
void Write(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Lists the files below root in name order, with their sizes.
int List(const fs::path& root) {
  // Directory iteration has no fixed order, so the set sorts the names by their bytes. Each name
  // keeps root in front, which lets file_size find the file again below.
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) names.insert(e.path().generic_string());
  }
  for (const auto& n : names) std::cout << "  " << n << " (" << fs::file_size(n) << " bytes)\n";
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--list") return List(argv[2]);
  if (argc != 2) {
    std::cerr << "usage: fieldsplit_sample_tree [--list] DIR" << std::endl;
    return 1;
  }
  const fs::path root = argv[1];
  Write(root / "frame1.bmp", MakeBmp(64, 8, 1));
  // Row padding: 17 pixels take 51 bytes, stored as 52.
  Write(root / "frame2.bmp", MakeBmp(17, 5, 2));
  Write(root / "shots" / "take1.bmp", MakeBmp(320, 40, 3));
  Write(root / "shots" / "night" / "take2.BMP", MakeBmp(3, 2, 4));
  std::ofstream(root / "shots" / "notes.txt") << "not a bitmap\n";
  return 0;
}
