#pragma once
// Message heads as the bytes that go on the wire: the start line, every field in the map's
// order as "Name: value", and the empty line. Byte for byte what Beast's serializer writes, in
// one buffer of the caller's, so an answer goes out in one write without the serializer's
// buffer sequences. Field values are written as stored: whoever set them has checked them.
#include <boost/beast/http/message.hpp>
#include <string>

namespace kolvi::http {

void append_head_text(std::string& out, const boost::beast::http::response_header<>& head);
void append_head_text(std::string& out, const boost::beast::http::request_header<>& head);

}  // namespace kolvi::http
