// Times import_del alone on files already in memory, without the command's
// file read and UTF-8 check:  db2-import-bench SCHEMA DEL OUT
#include <chrono>
#include <cstdio>

#include "common/file.h"
#include "db2/import.h"
#include "db2/schema.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SCHEMA DEL OUT\n", argv[0]);
    return 2;
  }
  auto schema = common::read_whole_file(argv[1]);
  auto del = common::read_whole_file(argv[2]);
  if (!schema || !del) {
    std::fprintf(stderr, "cannot read the inputs\n");
    return 1;
  }
  auto columns = db2::parse_schema(*schema);
  if (!columns) {
    std::fprintf(stderr, "%s\n", columns.error().message.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto rows = db2::import_del(*columns, *del, argv[3]);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!rows) {
    std::fprintf(stderr, "%s\n", rows.error().message.c_str());
    return 1;
  }
  std::printf("%.6f\n", s);
  return 0;
}
