#include "report.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "places.h"
#include "units.h"
#include "view.h"

namespace qv::report {
namespace {

using units::format_bytes;

// Shares of the disk listed per class: enough to see where the space went,
// short enough to read.
constexpr std::size_t kSlicesPerClass = 15;

std::string_view replace_word(model::Replace replace) {
  switch (replace) {
    case model::Replace::Free:
      return "Free";
    case model::Replace::Rebuild:
      return "Rebuild";
    case model::Replace::Download:
      return "Download";
    case model::Replace::Gone:
      return "Gone";
  }
  return "Free";
}

// A table cell's text. A "|" would end the cell and a line break the row, so
// the first is escaped as Markdown tables expect and a line break becomes
// `line_break`.
std::string cell(std::string_view text, std::string_view line_break) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;  // one break, not two
      out += line_break;
    } else {
      out += c;
    }
  }
  return out;
}

// Plain text in a cell: a line break shows as one.
std::string text_cell(std::string_view text) { return cell(text, "<br>"); }
// Text between backquotes: a code span cannot hold a line break or markup,
// so the break becomes a space.
std::string code_cell(std::string_view text) { return "`" + cell(text, " ") + "`"; }

std::string row(const std::vector<std::string>& cells) {
  std::string out = "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    out += cells[i];
  }
  out += " |";
  return out;
}

}  // namespace

std::string markdown(const engine::View& view) {
  std::vector<std::string> lines;
  lines.emplace_back("# Quorvane report");
  lines.emplace_back();
  lines.push_back(
      format_bytes(view.disk.free) + " free of " + format_bytes(view.disk.total) + ". " +
      format_bytes(view.ready.bytes) + " ready to clear and " + format_bytes(view.your_call.bytes) +
      " more for you to decide; " + format_bytes(view.after_plan_free) +
      " free after the plan. Cleared this year: " + format_bytes(view.cleared_year) + ".");
  if (!view.full_disk_access) {
    lines.emplace_back();
    lines.emplace_back("Full Disk Access is off, so some folders weren't measured.");
  }

  const std::pair<std::string_view, const engine::Section*> lanes[] = {
      {"Ready to clear", &view.ready},
      {"Your call", &view.your_call},
      {"Waiting on you", &view.waiting},
  };
  for (const auto& [name, section] : lanes) {
    if (section->count == 0) continue;
    lines.emplace_back();
    lines.push_back(fmt::format("## {} ({})", name, format_bytes(section->bytes)));
    for (const auto& group : section->groups) {
      lines.emplace_back();
      lines.push_back(fmt::format("### {} ({}, {})", group.label, format_bytes(group.bytes),
                                  replace_word(group.replace)));
      lines.emplace_back();
      lines.push_back(row({"Item", "Frees", "Why", "How it comes back", "Command"}));
      lines.push_back(row({"---", "---", "---", "---", "---"}));
      for (const auto& item : group.items) {
        std::string what = text_cell(item.label);
        if (item.path) what += " (" + code_cell(places::tilde(*item.path)) + ")";
        lines.push_back(row({std::move(what), format_bytes(item.frees), text_cell(item.why),
                             text_cell(item.back), code_cell(item.command)}));
      }
    }
  }

  if (!view.media.empty()) {
    lines.emplace_back();
    lines.emplace_back("## Large media (never offered)");
    lines.emplace_back();
    for (const auto& media : view.media) {
      lines.push_back(fmt::format("- {} ({}): {}, {}", places::tilde(media.path),
                                  format_bytes(media.bytes), media.guess, media.why));
    }
  }

  lines.emplace_back();
  lines.emplace_back("## Where the space went");
  for (const auto& cls : view.map.classes) {
    lines.emplace_back();
    lines.push_back(fmt::format("### {} ({})", cls.label, format_bytes(cls.bytes)));
    lines.emplace_back();
    for (std::size_t i = 0; i < cls.children.size() && i < kSlicesPerClass; ++i) {
      lines.push_back(
          fmt::format("- {}: {}", cls.children[i].label, format_bytes(cls.children[i].bytes)));
    }
  }

  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace qv::report
