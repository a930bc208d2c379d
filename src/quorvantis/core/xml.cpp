#include "quorvantis/core/xml.hpp"

#include <limits>

namespace quorvantis::core {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::string escape_xml_attribute(std::string_view text) {
  std::string out = escape_xml_text(text);
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&apos;");
  return out;
}

void XmlWriter::write_indent() { buffer_.append(depth_ * 2, ' '); }

void XmlWriter::start_tag(std::string_view name) {
  write_indent();
  buffer_ += '<';
  buffer_ += name;
}

void XmlWriter::end_tag(std::string_view name) {
  buffer_ += "</";
  buffer_ += name;
  buffer_ += ">\n";
}

void XmlWriter::write_attr(std::string_view key, std::string_view value) {
  buffer_ += ' ';
  buffer_ += key;
  buffer_ += "=\"";
  buffer_ += escape_xml_attribute(value);
  buffer_ += '"';
}

void XmlWriter::deepen() {
  if (depth_ != std::numeric_limits<std::size_t>::max()) ++depth_;
}

void XmlWriter::open(std::string_view name) {
  start_tag(name);
  buffer_ += ">\n";
  deepen();
}

void XmlWriter::close(std::string_view name) {
  if (depth_ > 0) --depth_;
  write_indent();
  end_tag(name);
}

std::string XmlWriter::finish() && {
  if (!buffer_.empty() && buffer_.back() == '\n') buffer_.pop_back();
  return std::move(buffer_);
}

}  // namespace quorvantis::core
