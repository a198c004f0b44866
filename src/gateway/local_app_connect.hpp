#pragma once
// Connecting to the local app. The app is shared as 127.0.0.1:PORT, but a dev server that listens
// on "localhost" takes [::1] alone wherever localhost resolves to ::1 first (Node does so on most
// desktops), and 127.0.0.1 then refuses: the same port on ::1 is the same app.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kolvi::gateway {

// Connects `socket` to `app_addr`; when that is 127.0.0.1 and refuses, to [::1] on the same port.
// The error is the first attempt's when both fail.
boost::asio::awaitable<boost::system::error_code> connect_local_app(boost::asio::ip::tcp::socket& socket,
                                                                    const boost::asio::ip::tcp::endpoint& app_addr);

}  // namespace kolvi::gateway
