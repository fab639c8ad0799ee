// Devicetree blobs made by dtc from source text, for tests that need real
// ones.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake {

// The blob dtc makes of this source, padded with zeros to whole 4-byte
// cells (so that it can be placed 4-byte aligned at the end of a buffer).
inline std::vector<uint8_t> dtc_blob(const std::string& source) {
  char dir[] = "/tmp/corvane-dt-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  const std::string dts = std::string(dir) + "/t.dts", dtb = std::string(dir) + "/t.dtb";
  std::ofstream(dts) << source;
  const std::string command = "dtc -q -I dts -O dtb -o " + dtb + " " + dts;
  const int rc = std::system(command.c_str());
  std::ifstream in(dtb, std::ios::binary);
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(dts.c_str());
  std::remove(dtb.c_str());
  rmdir(dir);
  if (rc != 0 || out.empty()) throw std::runtime_error("dtc failed on: " + source);
  out.resize((out.size() + 3) / 4 * 4, 0);
  return out;
}

// A blob whose root node has this "compatible" list (strings separated by
// NULs are written as a dtc string list).
inline std::vector<uint8_t> dtc_blob_compatible(const std::string& compatible) {
  return dtc_blob("/dts-v1/;\n/ { model = \"test\"; compatible = \"" + compatible + "\"; };\n");
}

}  // namespace fake
