#pragma once
// The "host_io" toolset: the five tools that reach outside the execution environment (search,
// fetch, scrape, download, read_media) with their guidelines; and the standard sets of first-party
// toolsets, so that an agent can be given all of them, or only the environment-backed ones, at once.

#include <string_view>
#include <vector>

#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kSearchGuidelines =
    "<search-guidelines>\n<best-practices>\n"
    "- Prefer primary or authoritative sources when the query has factual, legal, financial, medical, or product "
    "implications.\n"
    "- Start with specific queries and refine with entity names, dates, versions, or source types when results are "
    "noisy.\n"
    "- Cross-check important claims across independent sources before relying on them.\n"
    "</best-practices>\n</search-guidelines>";

inline constexpr std::string_view kFetchGuidelines =
    "<fetch-guidelines>\n<best-practices>\n"
    "- Use head_only=true to check existence without downloading content.\n"
    "- For large files, content is truncated; use `download` instead.\n"
    "- For PDF files, download first and then use a document conversion workflow when available.\n"
    "</best-practices>\n</fetch-guidelines>";

inline constexpr std::string_view kScrapeGuidelines =
    "<scrape-guidelines>\n<best-practices>\n"
    "- Always use full URLs: https://example.com (not example.com).\n"
    "- Content over the configured size limit is auto-truncated; use `download` to save full source.\n"
    "</best-practices>\n</scrape-guidelines>";

inline constexpr std::string_view kDownloadGuidelines =
    "<download-guidelines>\n<best-practices>\n"
    "- Files are saved with generated names; use `move` to rename if needed.\n"
    "- For PDF content, download first and then use a document conversion workflow when available.\n"
    "- For web page content, use `scrape` instead.\n"
    "- For quick viewing without saving, use `fetch`.\n"
    "</best-practices>\n</download-guidelines>";

inline constexpr std::string_view kReadMediaGuidelines =
    "<read-media-guidelines>\n<best-practices>\n"
    "- Use this when the user gives a direct media URL and asks about the media content.\n"
    "- Pass focused analysis instructions when the user wants a specific detail, timestamp, transcription, or "
    "comparison.\n"
    "- YouTube URLs are passed directly only when the active model advertises YouTube URL support; otherwise the "
    "configured fallback media understanding adapter is used.\n"
    "- Large files, unsupported formats, and documents should be downloaded first, then inspected with `view` or a "
    "document conversion workflow.\n"
    "</best-practices>\n</read-media-guidelines>";

// A new "host_io" toolset on every call.
tools::ToolsetPtr host_io_tools();

// New filesystem, shell, task, context and host_io toolsets, in that order.
std::vector<tools::ToolsetPtr> core_toolsets();

// New filesystem and shell toolsets, in that order.
std::vector<tools::ToolsetPtr> environment_toolsets();

}  // namespace quorvantis::bundles
