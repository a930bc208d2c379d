#pragma once
// The "filesystem" toolset: the twelve environment-backed file tools and the guidelines the model
// receives with them.

#include <string_view>

#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kFilesystemToolsetName = "filesystem";

// Each guideline: the outer element, `best-practices`, one "- " line per rule, the two closing
// tags; lines joined by line feeds, none after the last.
inline constexpr std::string_view kViewGuidelines =
    "<view-guidelines>\n"
    "<best-practices>\n"
    "- For large files: use line_offset to read in chunks.\n"
    "- For PDF files: use `pdf_convert` instead when that provider-scoped conversion tool is available.\n"
    "- For Office and EPUB files: use `office_to_markdown` instead when that provider-scoped conversion tool is available.\n"
    "- For image, video, or audio files, pass `instructions` when you need focused analysis such as OCR, transcription, timestamped review, UI QA, speaker labels, or extracting specific details.\n"
    "- Use multiple `view` calls with narrower `instructions` when a previous media result mentions unclear, low-confidence, omitted, summarized, or high-detail regions.\n"
    "- Ask for the analyzer to name omitted details, uncertain observations, and useful follow-up focuses when you need complete media understanding.\n"
    "- Video and audio files can use a fallback understanding adapter when the active model lacks the matching media capability.\n"
    "</best-practices>\n"
    "</view-guidelines>";

inline constexpr std::string_view kLsGuidelines =
    "<ls-guidelines>\n"
    "<best-practices>\n"
    "- Use the ignore parameter to filter out unwanted entries such as logs, caches, and dependency directories.\n"
    "- Keep max_entries bounded for broad roots to avoid large tool responses.\n"
    "- For recursive file search: use glob instead.\n"
    "- For content search: use grep instead.\n"
    "</best-practices>\n"
    "</ls-guidelines>";

inline constexpr std::string_view kWriteGuidelines =
    "<write-guidelines>\n"
    "<best-practices>\n"
    "- Always use `view` first to understand existing content before overwriting user-facing files.\n"
    "- For new files, verify the parent directory exists with `ls`.\n"
    "- Limit content to about 200 lines per call for large files.\n"
    "- Use mode=\"a\" for appending to existing files.\n"
    "- For partial edits: use `edit` or `multi_edit` instead.\n"
    "</best-practices>\n"
    "</write-guidelines>";

inline constexpr std::string_view kEditGuidelines =
    "<edit-guidelines>\n"
    "<best-practices>\n"
    "- old_string must match file content EXACTLY (including whitespace/indentation).\n"
    "- Preserve exact indentation from view output (ignore line number prefixes).\n"
    "- Include 3-5 lines of context to ensure unique matches.\n"
    "- Use replace_all=true for renaming variables across the file.\n"
    "- Use multi_edit instead of multiple edit calls when changing the same file, especially when changes could otherwise be issued concurrently.\n"
    "- Empty old_string creates a new file (fails if the file exists).\n"
    "</best-practices>\n"
    "</edit-guidelines>";

inline constexpr std::string_view kMultiEditGuidelines =
    "<multi-edit-guidelines>\n"
    "<best-practices>\n"
    "- Prefer multi_edit over multiple single edits for the same file.\n"
    "- When making multiple changes to the same file, including changes planned in parallel, do not issue concurrent edit calls; combine them into one multi_edit call.\n"
    "- Each old_string must be unique (or use replace_all=true).\n"
    "- Edits are applied sequentially; ensure earlier edits do not affect later ones.\n"
    "- All edits must succeed or none are applied (atomic operation).\n"
    "- Empty old_string in first edit creates a new file.\n"
    "</best-practices>\n"
    "</multi-edit-guidelines>";

inline constexpr std::string_view kGlobGuidelines =
    "<glob-guidelines>\n"
    "<best-practices>\n"
    "- Use specific patterns to narrow results before reading file contents.\n"
    "- Use `root` to limit traversal to one subdirectory when the search scope is known.\n"
    "- For multiple directories, issue multiple glob tool calls in parallel, one root per call; if they share a parent, use that parent as `root` and narrow `pattern`.\n"
    "- Prefer glob before grep when you need to inspect candidate file names first.\n"
    "- The search root's direct `.agents/` child remains visible by default so Skill entrypoints can be discovered; use `include_hidden=true` for other dotfiles and hidden directories.\n"
    "- `.agents/` still follows provider ignore rules; set `include_ignored=true` only when ignored paths are intentionally needed.\n"
    "- Set `include_ignored=true` for generated, dependency, cache, and build outputs.\n"
    "- Very large results are saved to a scratch file with `output_file_path`; use view to read it.\n"
    "</best-practices>\n"
    "</glob-guidelines>";

inline constexpr std::string_view kGrepGuidelines =
    "<grep-guidelines>\n"
    "<best-practices>\n"
    "- Use a specific `include` pattern or a single `root` for faster and cleaner results.\n"
    "- For multiple directories, issue multiple grep tool calls in parallel, one root per call; if they share a parent, use that parent as `root` and narrow `include`.\n"
    "- Use glob first when you need to inspect candidate file names.\n"
    "- Keep `context_lines` low for broad scans and raise it for targeted inspection.\n"
    "- The search root's direct `.agents/` child remains visible by default so Skill entrypoints can be discovered; use `include_hidden=true` for other dotfiles and hidden directories.\n"
    "- `.agents/` still follows provider ignore rules; set `include_ignored=true` only when ignored paths are intentionally needed.\n"
    "- Set `include_ignored=true` for generated, dependency, cache, and build outputs.\n"
    "- Increase `max_files`, `max_results`, or `max_matches_per_file` deliberately after narrowing scope.\n"
    "</best-practices>\n"
    "</grep-guidelines>";

inline constexpr std::string_view kDeleteGuidelines =
    "<delete-guidelines>\n"
    "<best-practices>\n"
    "- Use `paths` for multiple deletions in one call.\n"
    "- Use recursive=true for non-empty directories only when you intend recursive removal.\n"
    "- Use force=true when cleanup should succeed even if paths are already gone.\n"
    "- Prefer specific file or directory paths over broad parent directories.\n"
    "- Verify broad recursive targets with `ls` or `glob` before deleting.\n"
    "</best-practices>\n"
    "</delete-guidelines>";

inline constexpr std::string_view kResourceRefGuidelines =
    "<resource-ref-guidelines>\n"
    "<best-practices>\n"
    "- Use resource references when a downstream component needs a durable provider-scoped handle rather than inline content.\n"
    "- Use view when you need to inspect contents before reasoning about the file.\n"
    "- Verify the path with ls, glob, or view first if existence is uncertain.\n"
    "</best-practices>\n"
    "</resource-ref-guidelines>";

// A new toolset of new tool objects on every call; the tools find the environment per call, so one
// toolset can serve any number of agents.
tools::ToolsetPtr filesystem_tools();

}  // namespace quorvantis::bundles
