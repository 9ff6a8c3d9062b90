#include "server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zq::desk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// A download may take long on a bad line; each write must move within this.
constexpr std::chrono::seconds writeStall{60};
// An event stream says something this often, so proxies and browsers keep it.
constexpr std::chrono::seconds pingEvery{15};
constexpr std::chrono::seconds sweepEvery{30};
// Within the live queue's promise of a second, for changes by a command.
constexpr std::chrono::seconds watchEvery{1};

struct Shared {
  Site& site;
  AccessLog& access;
  Log& log;
  std::string trustedProxy;
  std::chrono::seconds readTimeout;
  std::int64_t maxConnections;
  bool tls;
  EventHub* hub;
  // Password hashing (Argon2id, 64 MiB each) runs here, off the I/O threads;
  // its size bounds the memory that many logins at once can take.
  asio::thread_pool& hashing;
  std::atomic<std::int64_t> active{0};
};

class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<std::int64_t>& n) : n_(n) { ++n_; }
  ~ConnectionCount() { --n_; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::int64_t>& n_;
};

template <class Message>
void addCommonHeaders(Message& h, const HttpOut& out, bool keepAlive, bool tls) {
  h.set(http::field::server, "zq-desk");
  for (const auto& [name, value] : out.headers) h.set(name, value);
  if (!out.contentType.empty()) h.set(http::field::content_type, out.contentType);
  if (tls) h.set("Strict-Transport-Security", "max-age=31536000");
  h.keep_alive(keepAlive);
}

// A small answer for a request that could not be read; the connection ends.
template <class Stream>
awaitable<std::uint64_t> refuse(Stream& stream, beast::tcp_stream& tcp, int status, bool tls) {
  HttpOut out;
  out.status = status;
  out.contentType = "text/plain; charset=utf-8";
  out.body = status == 413 ? "Te groot.\n" : status == 431 ? "Kop te groot.\n" : "Onleesbaar verzoek.\n";
  http::response<http::string_body> res{http::status(status), 11};
  addCommonHeaders(res, out, false, tls);
  res.body() = out.body;
  res.prepare_payload();
  tcp.expires_after(std::chrono::seconds(5));
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  // The client may still be sending what was refused; closing on unread data
  // would reset the connection and lose the answer. Read and drop a little
  // for a short while first.
  std::size_t drained = 0;
  std::array<char, 4096> sink;
  tcp.expires_after(std::chrono::seconds(2));
  while (!ec && drained < 256 * 1024) {
    drained += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
  }
  co_return out.body.size();
}

template <class Stream>
awaitable<std::uint64_t> answer(Stream& stream, beast::tcp_stream& tcp, HttpOut& out, bool head, bool keepAlive,
                                bool tls, beast::error_code& ec) {
  if (out.download.fd >= 0) {
    http::response<http::file_body> res{http::status(out.status), 11};
    addCommonHeaders(res, out, keepAlive, tls);
    beast::file file;
    file.native_handle(out.download.release());
    res.body().reset(std::move(file), ec);
    if (ec) co_return 0;
    res.prepare_payload();
    if (head) {
      http::response<http::empty_body> h{res.base()};
      tcp.expires_after(writeStall);
      co_await http::async_write(stream, h, asio::redirect_error(use_awaitable, ec));
      co_return 0;
    }
    const std::uint64_t size = res.body().size();
    http::response_serializer<http::file_body> sr{res};
    while (!ec && !sr.is_done()) {
      tcp.expires_after(writeStall);
      co_await http::async_write_some(stream, sr, asio::redirect_error(use_awaitable, ec));
    }
    co_return size;
  }
  http::response<http::string_body> res{http::status(out.status), 11};
  addCommonHeaders(res, out, keepAlive, tls);
  res.body() = std::move(out.body);
  res.prepare_payload();
  const std::uint64_t size = res.body().size();
  tcp.expires_after(writeStall);
  if (head) {
    http::response<http::empty_body> h{res.base()};
    co_await http::async_write(stream, h, asio::redirect_error(use_awaitable, ec));
    co_return 0;
  }
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  co_return size;
}

HttpIn incoming(http::request<http::string_body>& req, const std::string& peer, const std::string& trustedProxy) {
  HttpIn in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  in.body = std::move(req.body());
  const auto forwarded = req["X-Forwarded-For"];
  in.address = clientAddress(peer, std::string_view(forwarded.data(), forwarded.size()), trustedProxy);
  in.contentType = std::string(req[http::field::content_type]);
  in.ifNoneMatch = std::string(req[http::field::if_none_match]);
  in.cookie = std::string(req[http::field::cookie]);
  in.csrfToken = std::string(req["X-CSRF-Token"]);
  in.origin = std::string(req[http::field::origin]);
  return in;
}

// An open queue page's event stream: woken by the hub on every change, a
// ping when quiet; it ends when its session ends, the client goes or the
// server stops. Waiting costs a timer, not a thread.
template <class Stream>
awaitable<void> streamEvents(Stream& stream, beast::tcp_stream& tcp, Shared& shared, HttpOut& out) {
  http::response<http::empty_body> res{http::status::ok, 11};
  addCommonHeaders(res, out, false, shared.tls);  // the body ends when the connection does
  http::response_serializer<http::empty_body> head{res};
  beast::error_code ec;
  tcp.expires_after(writeStall);
  co_await http::async_write_header(stream, head, asio::redirect_error(use_awaitable, ec));
  struct Wake {
    asio::steady_timer timer;
    bool pending = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(Wake{asio::steady_timer(executor)});
  struct Subscription {
    EventHub& hub;
    std::uint64_t id;
    ~Subscription() { hub.unsubscribe(id); }
  } subscription{*shared.hub, shared.hub->subscribe([wake, executor] {
    asio::post(executor, [wake] {
      wake->pending = true;
      wake->timer.cancel();
    });
  })};
  std::string text = "retry: 3000\n\n";
  while (!ec) {
    tcp.expires_after(writeStall);
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    tcp.expires_never();
    if (ec) break;
    wake->timer.expires_after(pingEvery);
    beast::error_code waited;
    if (!wake->pending) co_await wake->timer.async_wait(asio::redirect_error(use_awaitable, waited));
    if (!shared.site.streamAlive(out.eventSession)) break;
    text = wake->pending ? "event: queue\ndata: {\"version\":" + std::to_string(shared.hub->version()) + "}\n\n"
                         : ": ping\n\n";
    wake->pending = false;
  }
}

// The answer owed to a request that could not be read; 0: just close.
int refusalStatus(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return 400;
  }
  return 0;
}

// The site's answer; a password's hashing (64 MiB, a good part of a second)
// runs on the hashing pool, so the I/O thread serves others meanwhile.
awaitable<HttpOut> handled(const HttpIn& in, Shared& shared) {
  if (!shared.site.hashesPasswords(in)) co_return shared.site.handle(in);
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(shared.hashing.get_executor(), use_awaitable);
  HttpOut out = shared.site.handle(in);
  co_await asio::post(home, use_awaitable);
  co_return out;
}

template <class Stream>
awaitable<void> serveRequests(Stream& stream, beast::tcp_stream& tcp, Shared& shared, const std::string& peer) {
  // Room for one whole request and a little of the next: pipelining clients
  // cannot make it grow.
  beast::flat_buffer buffer(headerLimit + bodyLimit + 16 * 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(std::uint32_t(headerLimit));
    parser.body_limit(bodyLimit);
    // The whole request must arrive within the limit: a client that
    // trickles its head a byte at a time is cut off like an idle one.
    tcp.expires_after(shared.readTimeout);
    beast::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (const int status = refusalStatus(ec)) {
        const std::uint64_t bytes = co_await refuse(stream, tcp, status, shared.tls);
        shared.access.write({peer, "-", "unreadable", status, bytes, 0});
      }
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    auto& req = parser.get();
    const HttpIn in = incoming(req, peer, shared.trustedProxy);
    HttpOut out = co_await handled(in, shared);
    if (!out.eventSession.empty() && shared.hub && req.method() == http::verb::get) {
      shared.access.write({in.address, in.method, out.route, out.status, 0, 0});
      co_await streamEvents(stream, tcp, shared, out);
      co_return;
    }
    const bool keepAlive = req.keep_alive();
    const std::uint64_t bytes =
        co_await answer(stream, tcp, out, req.method() == http::verb::head, keepAlive, shared.tls, ec);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    shared.access.write({in.address, in.method, out.route, out.status, bytes, ms});
    if (ec || !keepAlive) co_return;
  }
}

awaitable<void> servePlain(tcp::socket socket, Shared& shared) {
  ConnectionCount count(shared.active);
  beast::error_code ignored;
  const std::string peer = socket.remote_endpoint(ignored).address().to_string(ignored);
  beast::tcp_stream stream(std::move(socket));
  try {
    co_await serveRequests(stream, stream, shared, peer);
  } catch (const std::exception&) {
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> serveTLS(tcp::socket socket, ssl::context& context, Shared& shared) {
  ConnectionCount count(shared.active);
  beast::error_code ec;
  const std::string peer = socket.remote_endpoint(ec).address().to_string(ec);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), context);
  try {
    beast::get_lowest_layer(stream).expires_after(shared.readTimeout);
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await serveRequests(stream, beast::get_lowest_layer(stream), shared, peer);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
  } catch (const std::exception&) {
  }
}

void startSession(tcp::socket socket, ssl::context* context, Shared& shared) {
  beast::error_code ec;
  if (shared.active.load() >= shared.maxConnections) {
    socket.close(ec);  // full: the client's retry finds room later
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto strand = socket.get_executor();
  if (context) {
    asio::co_spawn(strand, serveTLS(std::move(socket), *context, shared), asio::detached);
  } else {
    asio::co_spawn(strand, servePlain(std::move(socket), shared), asio::detached);
  }
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, ssl::context* context, Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  acceptor.non_blocking(true);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(executor),
                                                        asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Out of descriptors or a peer gone before accept: breathe, go on.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    startSession(std::move(socket), context, shared);
    // Connections come in bursts (a proxy starting, clients after an
    // outage): take what is waiting now rather than one per turn of the
    // loop, where each waits behind every ready request.
    for (int more = 0; more < 256; ++more) {
      tcp::socket next = acceptor.accept(asio::make_strand(executor), ec);
      if (ec) break;
      startSession(std::move(next), context, shared);
    }
  }
}

awaitable<void> repeatEvery(std::function<void()> work, std::chrono::seconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    work();
    timer.expires_after(period);
    co_await timer.async_wait(use_awaitable);
  }
}

}  // namespace

namespace {

// The TLS context from the settings' files; a message when they do not load.
std::string loadTLS(const Settings& settings, std::optional<ssl::context>& context) {
  if (settings.tlsCertificate.empty()) return {};
  context.emplace(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  beast::error_code ec;
  context->use_certificate_chain_file(settings.tlsCertificate, ec);
  if (ec) return "tls_certificate " + settings.tlsCertificate + ": " + ec.message();
  context->use_private_key_file(settings.tlsKey, ssl::context::pem, ec);
  if (ec) return "tls_key " + settings.tlsKey + ": " + ec.message();
  return {};
}

std::string listenOn(const Settings& settings, tcp::acceptor& acceptor) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(settings.listenAddress, ec);
  if (ec) return "listen: " + ec.message();
  const tcp::endpoint endpoint(address, settings.listenPort);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen " + settings.listenAddress + ":" + std::to_string(settings.listenPort) + ": " + ec.message();
  return {};
}

}  // namespace

std::string serve(const Settings& settings, Site& site, AccessLog& access, Log& log, Background background) {
  asio::io_context ioc(int(settings.threads));
  std::optional<ssl::context> context;
  if (auto problem = loadTLS(settings, context); !problem.empty()) return problem;
  tcp::acceptor acceptor(ioc);
  if (auto problem = listenOn(settings, acceptor); !problem.empty()) return problem;
  beast::error_code ec;

  asio::thread_pool hashing(2);
  Shared shared{site,
                access,
                log,
                settings.trustedProxy,
                std::chrono::seconds(settings.readTimeoutSeconds),
                settings.maxConnections,
                context.has_value(),
                background.hub,
                hashing};
  asio::co_spawn(ioc, acceptLoop(acceptor, context ? &*context : nullptr, shared), asio::detached);
  if (background.sweep) asio::co_spawn(ioc, repeatEvery(background.sweep, sweepEvery), asio::detached);
  if (background.watch) asio::co_spawn(ioc, repeatEvery(background.watch, watchEvery), asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) {
    log.say("stoppen");
    ioc.stop();
  });
  log.say(std::string("luistert op ") + settings.listenAddress + ":" + std::to_string(acceptor.local_endpoint(ec).port()) +
          (context ? " (TLS)" : " (HTTP achter de proxy)"));
  std::vector<std::thread> threads;
  for (std::int64_t i = 1; i < settings.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  return {};
}

}  // namespace zq::desk
