#pragma once

#include <QCoro/QCoroTask>

#include <memory>

namespace nimbra {

class AbstractRoutingProfilesRepository;
class AbstractSrsFilesService;
class Logger;
class Preferences;

// Seeds the preset routing profiles when none is stored. Damaged profiles must not stop
// a start: the error is logged and the profile screens show it.
QCoro::Task<> seedRoutingProfiles(std::shared_ptr<AbstractRoutingProfilesRepository> profiles,
                                  std::shared_ptr<Logger> logger);

// The window's start steps that a configuration depends on, for a process that opens no
// window (the command line): the routing profiles seeded (as the window's entry does),
// the base directory stored (as the core service's init does) and the shipped rule sets
// installed under it (as the application controller does).
QCoro::Task<> prepareDataFolder(std::shared_ptr<AbstractRoutingProfilesRepository> profiles,
                                std::shared_ptr<Preferences> preferences,
                                std::shared_ptr<AbstractSrsFilesService> srsFiles, std::shared_ptr<Logger> logger);

}  // namespace nimbra
