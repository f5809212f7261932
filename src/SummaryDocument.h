// The summary document: the format of its four records, each written by one function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "OutputStream.h"

/// Writes the header: two empty lines, "### Files in " and \a folderText, one empty line.
void WriteHeader(OutputStream& output, std::string_view folderText);

/// Writes "\t<entryNumber>.\t<display name of entryName>:\n".
void WriteEntryHeading(OutputStream& output, std::int32_t entryNumber, std::string_view entryName);

/// Writes one body line into \a sink (the output, or lines copied ahead): a tab, \a lineText and a
/// line feed.
template <typename Sink>
inline void WriteBlockLine(Sink& sink, std::string_view lineText) {
  char* const line = sink.Reserve(lineText.size() + 2);
  line[0] = '\t';
  std::memcpy(line + 1, lineText.data(), lineText.size());
  line[lineText.size() + 1] = '\n';
  sink.Commit(line + lineText.size() + 2);
}

/// Writes the entry end: two line feeds.
void WriteEntryEnd(OutputStream& output);

/// Returns \a entryName less its last four bytes, or whole when it is shorter than four bytes.
std::string_view MakeDisplayName(std::string_view entryName);
