#pragma once

namespace orvex::installer {

// Registers every runner under its task name; start-up calls it once, before the
// command line is read.
void RegisterAll();

// One registration function per group of installers.
void RegisterClusterInstallers();   // k8s, etcd
void RegisterPlatformInstallers();  // tavira and its components

}  // namespace orvex::installer
