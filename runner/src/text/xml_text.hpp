// Text pieces of the JUnit document. The document must stay one well-formed
// XML 1.0 line whatever a test prints or is called, so every text is repaired
// here before it is placed:
// - invalid UTF-8 becomes U+FFFD (decode_lossy);
// - characters XML 1.0 forbids even as references become visible stand-ins:
//   a control byte below 0x20 other than tab, LF and CR becomes its Unicode
//   control picture U+2400 + byte (ESC shows as U+241B), and the
//   non-characters U+FFFE and U+FFFF become U+FFFD. DEL is allowed and stays.
#pragma once

#include <string>
#include <string_view>

namespace testrun {

// Lossy UTF-8 decoding followed by the replacement of forbidden characters.
std::string replace_xml_forbidden(std::string_view bytes);

// Captured output as CDATA on one line. After the repair above, four passes:
// (a) "]]>" becomes "]]]]><![CDATA[>", (b) "<?" becomes "<]]><![CDATA[?",
// (c) a line feed becomes "]]>&#xA;<![CDATA[" and a carriage return
// "]]>&#xD;<![CDATA[" (a literal CR would be normalised away by parsers),
// (d) an empty section that these passes made is dropped; then the text is
// wrapped in "<![CDATA[" ... "]]>". Pass (d) drops only sections the passes
// made, never output text that merely looks like one.
std::string to_cdata(std::string_view bytes);

// An attribute value for a double-quoted attribute: after the repair above,
// & < > " become &amp; &lt; &gt; &quot;, and LF, CR and tab become &#xA;
// &#xD; &#x9; so that parsers do not normalise them to spaces. Names and notes
// without these characters come out unchanged.
std::string xml_attribute_value(std::string_view text);

}  // namespace testrun
