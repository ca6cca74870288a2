#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of programs that download: it serves the
// bodies a test puts at paths (GET only, one connection at a time, each closed after its
// answer) and answers 404 for any other path. Its thread starts with the object and is joined
// when it goes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TKsListener;

struct TKsHttpReply {
    std::string Body;
    // False: no Content-Length; the body ends when the connection closes.
    bool AnnounceLength = true;
    // The body goes out in this many writes of (nearly) equal size.
    size_t Pieces = 1;
    // Called on the server's thread after each piece but the last, with the number of bytes
    // sent so far: a test holds the rest back there until it has seen what it waits for.
    std::function<void(size_t Sent)> AfterPiece;
};

class TKsHttpTestServer {
public:
    TKsHttpTestServer();
    ~TKsHttpTestServer();
    TKsHttpTestServer(const TKsHttpTestServer&) = delete;
    TKsHttpTestServer& operator=(const TKsHttpTestServer&) = delete;

    uint16_t Port() const;
    // "http://127.0.0.1:<port><Path>"; Path begins with "/".
    std::string Url(const std::string& Path) const;

    // Serves Reply at Path from now on (replacing what was there).
    void Serve(const std::string& Path, TKsHttpReply Reply);
    void Serve(const std::string& Path, std::string Body) { Serve(Path, TKsHttpReply{std::move(Body), true, 1, {}}); }
    // GET requests received for Path so far, whatever was answered.
    int Requests(const std::string& Path) const;

private:
    void Run();

    std::unique_ptr<TKsListener> FListener;
    std::atomic<bool> FStopping{false};
    mutable std::mutex FLock; // guards FReplies and FRequests
    std::map<std::string, TKsHttpReply> FReplies;
    std::map<std::string, int> FRequests;
    std::thread FThread;
};
