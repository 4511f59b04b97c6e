#pragma once

namespace orvex::installer {

// Registers every runner under its task name; start-up calls it once, before the
// command line is read.
void RegisterAll();

// One registration function per group of installers.
void RegisterClusterInstallers();   // k8s, etcd
void RegisterPlatformInstallers();       // tavira, console, gateway, database and cache
void RegisterPlatformExtraInstallers();  // registry, storage, log service, monitoring, pemba

}  // namespace orvex::installer
