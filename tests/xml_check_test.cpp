/*
 * Checks which documents the strict loader refuses, with the exact description where the loader
 * words it itself, and which unusual but legal forms it must let through. A helper reduces each
 * load to its error text, so both tables are simple string comparisons. A final test looks into
 * the loaded document to confirm that it is filled and its references are decoded.
 */
#include "xml_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

// Returns an empty string when the text loads, so a caller can compare against "" for success. The
// document is local and is dropped, as these tests look only at the verdict.
std::string load_error(const std::string& text) {
  pugi::xml_document document;
  const auto loaded = load_strict_xml(text, document);
  return loaded ? std::string() : loaded.error();
}

// The text is a std::string so that a row can contain a NUL byte or be built by repetition.
struct FaultCase {
  const char* name;
  std::string text;
  std::string message;  // the description; empty: pugixml's own text, which must not be empty
};

TEST(StrictXml, RefusesWhatXmlForbids) {
  std::string nested;
  // The elements are opened and never closed, so this is both very deep and malformed.
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  // Offsets are byte positions from 0 and point at the start of the offending construct: in <robot
  // name='a&b'/> the value starts at 13 and the ampersand is at 14, and for a bad comment it is
  // the position of its opening, not of the hyphens. Where a text has several faults the row also
  // fixes which one is reported: the cut sequence after <robot/> is called text outside the
  // element, not invalid UTF-8. The rows with a million characters would expose a scan that
  // restarts for each ampersand or copies a long name.
  const FaultCase cases[] = {
      {"not xml", "not xml at all", "text outside the document element"},
      {"empty", "", "no document element"},
      {"truncated", "<robot name='r'><link name='a'/><joint name='j'", ""},
      {"mismatched", "<robot></link>", ""},
      {"unclosed deep nesting", nested, ""},
      {"doctype", "<!DOCTYPE robot><robot/>", "document type declarations are not accepted"},
      {"doctype with entities",
       "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>]>"
       "<robot name='&b;'/>",
       "document type declarations are not accepted"},
      {"doctype after the element", "<robot/><!DOCTYPE robot>",
       "document type declarations are not accepted"},
      {"doctype inside", "<robot><!DOCTYPE robot></robot>", ""},
      {"nul byte", std::string("<robot/>\0<x", 11), "NUL character at offset 8"},
      {"two document elements", "<robot/><robot/>", "more than one document element"},
      {"text outside", "hello <robot/>", "text outside the document element"},
      {"only a comment", "<!-- c -->", "no document element"},
      {"duplicate attribute", "<robot name='a' name='b'/>",
       "duplicate attribute 'name' on element <robot>"},
      {"duplicate attribute deep down", "<robot><a><b x='1' y='2' x='3'/></a></robot>",
       "duplicate attribute 'x' on element <b>"},
      {"invalid UTF-8", "<robot name='\xff'/>", "invalid UTF-8 at offset 13"},
      {"cut UTF-8 sequence at the end", "<robot/>\xe2\x80", "text outside the document element"},
      {"control character", "<robot name='\x01'/>", "character not allowed in XML at offset 13"},
      {"U+FFFE", "<robot>\xef\xbf\xbe</robot>", "character not allowed in XML at offset 7"},
      {"reference to NUL", "<robot name='&#0;'/>", "undefined or malformed reference at offset 13"},
      {"reference to a surrogate", "<robot name='&#xD800;'/>",
       "undefined or malformed reference at offset 13"},
      {"reference past U+10FFFF", "<robot name='&#x110000;'/>",
       "undefined or malformed reference at offset 13"},
      {"huge reference", "<robot name='&#99999999999999999999999;'/>",
       "undefined or malformed reference at offset 13"},
      {"capital X reference", "<robot name='&#X41;'/>",
       "undefined or malformed reference at offset 13"},
      {"empty reference", "<robot name='&#;'/>", "undefined or malformed reference at offset 13"},
      {"undefined entity", "<robot name='&nbsp;'/>",
       "undefined or malformed reference at offset 13"},
      {"undefined entity in text", "<robot>&foo;</robot>",
       "undefined or malformed reference at offset 7"},
      {"bare ampersand", "<robot name='a&b'/>", "undefined or malformed reference at offset 14"},
      {"reference without semicolon", "<robot>&amp</robot>",
       "undefined or malformed reference at offset 7"},
      {"many ampersands", "<robot>" + std::string(1000000, '&') + "</robot>",
       "undefined or malformed reference at offset 7"},
      {"long entity name", "<robot>&" + std::string(1000000, 'a') + "</robot>",
       "undefined or malformed reference at offset 7"},
      {"less-than in an attribute", "<robot name='a<b'/>",
       "'<' in an attribute value at offset 14"},
      {"double hyphen in a comment", "<robot><!-- a -- b --></robot>",
       "'--' inside a comment at offset 7"},
      {"comment ending in a hyphen", "<robot><!-- a ---></robot>",
       "'--' inside a comment at offset 7"},
      {"CDATA end in text", "<robot>]]></robot>", "']]>' in text at offset 7"},
      {"late XML declaration", "<robot/><?xml version='1.0'?>",
       "XML declaration not at the start at offset 8"},
      {"XML declaration after space", " <?xml version='1.0'?><robot/>",
       "XML declaration not at the start at offset 1"},
      {"XML declaration in capitals late", "<robot/><?XmL version='1.0'?>",
       "XML declaration not at the start at offset 8"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = load_error(c.text);
    // These rows get the parser's own wording, which is not pinned down; only silence would be
    // wrong.
    if (c.message.empty()) {
      EXPECT_FALSE(message.empty());
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// Guards against the checks being too strict, as each of these forms lies close to one that is
// refused: ]]> is legal in an attribute or a comment but not in text, and <?xml-stylesheet is not
// an XML declaration although it begins like one.
TEST(StrictXml, AcceptsEveryLegalForm) {
  // Each row adds one legal construct to the base document.
  const std::string base = "<robot name='r'/>";
  // The last row repeats the attribute name on different elements, since duplicates count only
  // within a single element.
  const std::string cases[] = {
      base,
      "\xef\xbb\xbf<?xml version='1.0' encoding='UTF-8'?>" + base,
      "<?xml version='1.0'?>\r\n" + base,
      "<?xml-stylesheet href='x'?>" + base,
      "<!-- <link name='no'/> & ]]> -->" + base,
      "<!---->" + base,
      base + "\n<!-- trailing -->\n",
      "<robot name='&lt;&gt;&amp;&apos;&quot;'/>",
      "<robot name='&#65;&#x42;&#x00043;&#0068;&#x10FFFF;'/>",
      "<robot name='a>b ]]>'/>",
      "<robot name=\"it's\"/>",
      "<robot>text > with ]] and &amp;</robot>",
      "<robot><![CDATA[ <link/> & ]]></robot>",
      "<robot>\t\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf</robot>",
      "<robot><?pi & < ?></robot>",
      "<robot ></robot >",
      "<robot a='1' b='1' c='1'><a a='1'/><a a='1'/></robot>",
  };
  // The text is printed on failure because these rows have no names.
  for (const std::string& text : cases) EXPECT_EQ(load_error(text), "") << text;
}

TEST(StrictXml, FillsTheDocument) {
  pugi::xml_document document;
  // ASSERT is needed because the nodes read below would be null handles if loading failed.
  ASSERT_TRUE(load_strict_xml("<robot name='&amp;&#65;'><link/></robot>", document));
  // The node is a handle into the document and owns nothing, so the document must outlive it.
  const pugi::xml_node robot = document.first_child();
  EXPECT_STREQ(robot.name(), "robot");
  // Both a named entity and a numeric reference must arrive decoded, so users of the document
  // never see the raw form.
  EXPECT_STREQ(robot.attribute("name").value(), "&A");
  EXPECT_STREQ(robot.first_child().name(), "link");
}

}  // namespace
}  // namespace orvel
