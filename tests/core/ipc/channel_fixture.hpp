// A manager on a data folder of its own whose browser channel listens, and clients of it.
#pragma once

#include "core/ipc/listener.hpp"
#include "tests/support/ipc_client.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv::test {

class ChannelTest : public OpenedManagerTest {
protected:
    // Opens the manager and starts its listener; gives what ipc.json says.
    IpcInfo listen(zorv_core::ipc::ChannelOptions options = {})
    {
        if (!mgr) open();
        zorv_core::ipc::start_browser_channel(channel_faces(), options);
        auto info = read_ipc_info(data_dir());
        if (!info) throw std::runtime_error("the listener wrote no ipc.json");
        return *info;
    }

    IpcClient authenticated() { return IpcClient::authenticated(data_dir()); }

    // An authenticated client that said hello; the hello answer is taken off its stream.
    IpcClient greeted(std::string const& browser = "firefox")
    {
        auto client = authenticated();
        client.send(R"({"type":"hello","browser":")" + browser + R"(","browserVersion":"130","extVersion":"1.2"})");
        if (!client.read_type("hello")) throw std::runtime_error("no hello answer");
        return client;
    }

    // The next line after everything sent so far: a ping with a fresh id makes the server answer,
    // so whatever it sent before the pong arrives first. Gives the lines before the pong.
    static std::vector<std::string> lines_before_pong(IpcClient& client)
    {
        static int next = 0;
        auto const id = "sync-" + std::to_string(++next);
        client.send(R"({"type":"ping","id":")" + id + R"("})");
        std::vector<std::string> before;
        while (auto line = client.read_line()) {
            auto value = zorv_core::json::parse(*line);
            if (value && value->is_object() && value->value("type", "") == "pong" && value->value("id", "") == id) {
                return before;
            }
            before.push_back(*line);
        }
        ADD_FAILURE() << "no pong for " << id;
        return before;
    }
};

}  // namespace zorv::test
