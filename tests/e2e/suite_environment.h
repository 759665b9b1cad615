// What every end-to-end test shares: prerequisites checked once, the suite's
// temporary directory, and the final check that nothing of the suite is left.
//
// Tests create their own agents and panels; helpers here start them the same
// way and give each a working directory of its own under the suite directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "recording_panel.h"

namespace e2e {

// A fresh working directory under the suite directory.
std::string newWorkDir(const std::string& what);

// The agent's TMPDIR holds nothing (its scratch directories and spilled
// uploads are gone); adds a test failure naming what is left otherwise.
void expectNoTempFiles(const AgentProcess& agent);

// create_vm payload for a small machine (1 vCPU, 128 MiB) on br0.
nlohmann::json vmPayload(const std::string& name, const std::string& diskPath);

// Posts a task and expects the 202 {"status":"queued"} answer.
void queueTask(const AgentProcess& agent, const nlohmann::json& task);

// Posts a create_vm task and waits for its result at the panel.
nlohmann::json createVM(const AgentProcess& agent, RecordingPanel& panel, const std::string& taskID,
                        const nlohmann::json& payload,
                        std::chrono::milliseconds limit = std::chrono::seconds(180));

}  // namespace e2e
