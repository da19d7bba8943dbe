#include "testing/fake_tool.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace qv::testing {

std::string write_tool(const std::string& folder, const std::string& name,
                       const std::string& body) {
  const std::string path = folder + "/" + name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    if (!out) ADD_FAILURE() << "cannot write the fake tool " << path;
  }
  if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path << " executable";
  return path;
}

}  // namespace qv::testing
