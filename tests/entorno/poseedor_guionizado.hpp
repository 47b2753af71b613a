// A scripted holder of files: it listens on port 64000 of a test host for file connections, as a
// copy does, and answers each request from what the test put in it, as it stands: a hostile member
// serves whatever it likes. Stops (and closes every connection) when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "red_avahi.hpp"

class Poseedor_Guionizado {
public:
    ~Poseedor_Guionizado() { Parar(); }
    // The bytes of file `archivo` (ARCHIVO_MANIFIESTO: the manifest) of offer `id`, and the map of
    // blocks it answers with for that offer.
    void Poner(const std::string &id, std::uint32_t archivo, const std::string &bytes);
    void Poner_Mapa(const std::string &id, const std::string &mapa);
    // Listens on `host` of `red`; false when it could not.
    bool Empezar(Red_Avahi &red, const std::string &host);
    void Parar();
    int Pedidos() const { return pedidos; }  // range requests answered

private:
    void Atender(int fd);
    std::mutex cerrojo;
    std::map<std::pair<std::string, std::uint32_t>, std::string> archivos;
    std::map<std::string, std::string> mapas;
    int escucha = -1;
    std::atomic<bool> parar{false};
    std::atomic<int> pedidos{0};
    std::thread hilo;
    std::vector<std::thread> atendidas;
};
