/*
 * Simulates a chat room of many members in one process, on a virtual clock in microseconds. Each
 * member owns a reconciliation state and a spreading state, and Activar swaps them into the real
 * modules before those are called on its behalf. What the modules send comes back through
 * `salida`: Enviar turns a frame into a timed delivery in a queue, and Simulacion_Correr takes
 * deliveries out in order, feeds them to the receiver and runs the periodic step. Counters kept on
 * the way answer which lines are lacking, repeated or late, and what the traffic cost.
 */
#include "sala_simulada.hpp"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <random>
#include <set>

#include "conciliacion.hpp"
#include "difusion.hpp"

constexpr std::int64_t T0_SIMULADO = 1800000000LL * 1000000;  // UTC µs at the simulation's start
constexpr std::int64_t PASO_SIMULADO_US = 100000;             // as the real module's timer

typedef std::pair<std::string, std::uint64_t> Clave_Linea;  // author bytes, number

// One end of a link. The other end is `enlaces[id_otro]` of member `otro`, with its own id, reader
// and sending queue, so the two directions do not share bandwidth.
struct Enlace_Sim {
    int otro, id_otro;
    Lector_Tramas lector;
    std::int64_t libre;     // when the sending side's queue is empty
    std::size_t en_vuelo;   // bytes sent on it not yet delivered
};

struct Miembro_Sim {
    Id_Autor id;
    std::string nick;
    Conciliacion_Estado *conc;
    Difusion_Estado *dif;
    std::map<int, Enlace_Sim> enlaces;
    // How many times each line was shown here: absent means it has not arrived, above 1 means it
    // was repeated.
    std::map<Clave_Linea, int> mostradas;
};

// One frame on its way. The comparison is reversed because priority_queue puts the greatest on
// top: of deliveries at 5 and 9, the one at 5 comes out first. Equal times go by `orden`, which
// keeps the sending order.
struct Entrega {
    std::int64_t cuando;
    std::uint64_t orden;
    int de, enlace_de, a, enlace_a;
    std::vector<std::uint8_t> bytes;
    bool operator<(const Entrega &o) const { return cuando != o.cuando ? cuando > o.cuando : orden > o.orden; }
};

struct Dicha {
    std::int64_t dicha, ultima_llegada;
};

struct Sala_Simulada {
    Opciones_Sala_Simulada o;
    std::vector<Miembro_Sim> m;
    std::int64_t ahora = 0, proximo_paso = PASO_SIMULADO_US;
    std::priority_queue<Entrega> cola;
    std::uint64_t orden = 0;
    // Pairs that never link, stored as (smaller, larger); look them up through Roto, which sorts
    // the two.
    std::set<std::pair<int, int>> rotos;
    std::map<std::uint8_t, Cuenta_Tramas> cuentas;
    int siguiente_enlace = 1;
    std::map<Clave_Linea, Dicha> dichas;
    std::int64_t cero = 0;  // when the counters were last put to zero
    // Drops asked for while the module or a reader is still running. Cutting at once would erase
    // the link in use, so Soltar_Pendientes does it after the call returns.
    std::vector<std::pair<int, int>> por_soltar;  // member, link id
    int caidos = 0;
    int generacion = 0;
    bool listas_viejas = false;  // links changed since the members' lists were last given
};

static Sala_Simulada *actual;
static int activo = -1;
// The states that belong to members. A state swapped out of a module is freed if it is not in
// these sets, so a new one must be entered before another member is activated.
static std::set<Conciliacion_Estado *> estados_c;
static std::set<Difusion_Estado *> estados_d;

static Clave_Linea Clave(const Linea_Trama *l)
{
    return {std::string((const char *)l->autor.b, LONG_AUTOR), l->secuencia};
}

// Makes member `i` the one the modules work for and the callbacks answer for. Whatever was
// installed before is kept if it belongs to a member and freed otherwise; that includes a state
// the process had before the simulation began.
static void Activar(Sala_Simulada *s, int i)
{
    actual = s;
    activo = i;
    Conciliacion_Estado *c = Conciliacion_Cambiar(s->m[(std::size_t)i].conc);
    if (!estados_c.count(c))
        Conciliacion_Liberar(c);
    Difusion_Estado *d = Difusion_Cambiar(s->m[(std::size_t)i].dif);
    if (!estados_d.count(d))
        Difusion_Liberar(d);
}

// The first `antiguos` members play the earlier build: with 3, members 0, 1 and 2.
static bool Antiguo(const Sala_Simulada *s, int i) { return i < s->o.antiguos; }

static bool Solo_Nuevos(std::uint8_t tipo) { return tipo == TRAMA_NOTAS || tipo == TRAMA_PEDIDO || tipo == TRAMA_SERVIDA; }

// ---- What the module asks of its links ----

static int Enviar(void *, int enlace, const std::uint8_t *trama, std::size_t largo)
{
    Sala_Simulada *s = actual;
    Miembro_Sim &yo = s->m[(std::size_t)activo];
    auto e = yo.enlaces.find(enlace);
    if (e == yo.enlaces.end())
        return -1;
    // Reported as sent, yet it takes no bandwidth and enters no count.
    if (Antiguo(s, activo) && Solo_Nuevos(trama[0]))
        return 0;  // the earlier build has no such frames
    Cuenta_Tramas &c = s->cuentas[trama[0]];
    c.tramas++;
    c.bytes += largo;
    // A frame starts when the link has finished the previous one. At 1000000 bytes per second, two
    // 500-byte frames sent at 0 finish at 500 and 1000, and each arrives `latencia_us` after that.
    // Frames on one link therefore keep their order.
    std::int64_t inicio = std::max(s->ahora, e->second.libre);
    std::int64_t fin = inicio + (std::int64_t)largo * 1000000 / s->o.bytes_por_segundo;
    e->second.libre = fin;
    e->second.en_vuelo += largo;
    // The bytes are copied, since the caller's buffer may be reused before the delivery, as Alta's
    // static one is.
    s->cola.push({fin + s->o.latencia_us, s->orden++, activo, enlace, e->second.otro, e->second.id_otro,
                  std::vector<std::uint8_t>(trama, trama + largo)});
    return 0;
}

static std::size_t Pendiente(void *, int enlace)
{
    // Counts bytes until they are delivered, so those crossing the latency are still pending
    // although the link is free to send.
    Miembro_Sim &yo = actual->m[(std::size_t)activo];
    auto e = yo.enlaces.find(enlace);
    return e == yo.enlaces.end() ? 0 : e->second.en_vuelo;
}

static void Soltar(void *, int enlace, const char *) { actual->por_soltar.push_back({activo, enlace}); }

static void Nueva(void *, const Linea_Trama *l, int)
{
    Sala_Simulada *s = actual;
    s->m[(std::size_t)activo].mostradas[Clave(l)]++;
    // Lines not said through Simulacion_Decir have no entry in `dichas`: they are counted as shown
    // but not timed.
    auto d = s->dichas.find(Clave(l));
    if (d != s->dichas.end())
        d->second.ultima_llegada = std::max(d->second.ultima_llegada, s->ahora);
}

static std::int64_t Utc(void *) { return T0_SIMULADO + actual->ahora; }
static std::int64_t Mono(void *) { return actual->ahora + 1; }

static const Salida_Difusion salida = {Enviar, Pendiente, Soltar, Nueva, Utc, Mono, NULL};

// ---- Members and links ----

static Id_Autor Id_De(int i, int generacion)
{
    Id_Autor id;
    // Index and generation fill the first bytes and 0x33 the rest, so a member restarted empty
    // gets an id not used before. Known authors use indexes from 1000000 on, well away from the
    // members'.
    memset(id.b, 0x33, sizeof id.b);
    memcpy(id.b, &i, sizeof i);
    memcpy(id.b + 4, &generacion, sizeof generacion);
    return id;
}

static Linea_Trama Linea_De(const Id_Autor &autor, std::uint64_t secuencia, std::int64_t momento, const char *texto)
{
    Linea_Trama l;
    memset(&l, 0, sizeof l);
    l.autor = autor;
    l.secuencia = secuencia;
    l.momento = l.recibida = momento;
    g_strlcpy(l.nick, "otro", sizeof l.nick);
    g_strlcpy(l.texto, texto, sizeof l.texto);
    return l;
}

// A member's state anew: the reconciliation started as `id` (and holding the known authors'
// lines) and an empty spreading state, ready.
static void Estado_Nuevo(Sala_Simulada *s, int i, const Id_Autor &id)
{
    Miembro_Sim &m = s->m[(std::size_t)i];
    m.id = id;
    // Swapping in NULL gives an empty state to build on without touching the active one; swapping
    // the old one back hands over the state just built.
    Conciliacion_Estado *antes_c = Conciliacion_Cambiar(NULL);
    Conciliacion_Iniciar(&id, 0);
    for (int k = 0; k < s->o.autores_conocidos; k++) {
        Linea_Trama l = Linea_De(Id_De(1000000 + k, 0), 1, T0_SIMULADO + s->ahora, "de antes");
        Conciliacion_Tomar(&l);
    }
    m.conc = Conciliacion_Cambiar(antes_c);
    estados_c.insert(m.conc);
    Difusion_Estado *antes_d = Difusion_Cambiar(NULL);
    m.dif = Difusion_Cambiar(antes_d);
    estados_d.insert(m.dif);
    // Difusion_Lista acts on the installed state, so the member has to be active first.
    Activar(s, i);
    Difusion_Lista();
}

// Frees a member's spreading state. Whichever is active now is another's or an outsider: an empty
// one is swapped in before.
static void Soltar_Difusion(Miembro_Sim &m)
{
    estados_d.erase(m.dif);
    // The state found active is freed only if it is neither this member's, which is freed just
    // below, nor another's, which must survive.
    Difusion_Estado *d = Difusion_Cambiar(NULL);
    if (d != m.dif && !estados_d.count(d))
        Difusion_Liberar(d);
    Difusion_Liberar(m.dif);
    m.dif = NULL;
    // The module now holds an empty state that is nobody's; Activar must run before the next call
    // for a member.
    activo = -1;
}

static void Soltar_Estado(Miembro_Sim &m)
{
    estados_c.erase(m.conc);
    Conciliacion_Estado *c = Conciliacion_Cambiar(NULL);
    if (c != m.conc && !estados_c.count(c))
        Conciliacion_Liberar(c);
    Conciliacion_Liberar(m.conc);
    m.conc = NULL;
    Soltar_Difusion(m);
}

// Every member hears from each of its links the members that one is linked with, as a list would
// say: before the clock moves on after links changed.
static void Actualizar_Listas(Sala_Simulada *s)
{
    // With 0, 1 and 2 all linked, member 0 hears {2} from its link to 1: it is left out of the
    // list itself. The lists are handed over directly, so they do not travel as frames or enter
    // the counts.
    s->listas_viejas = false;
    for (std::size_t i = 0; i < s->m.size(); i++) {
        Activar(s, (int)i);
        for (auto &[id, e] : s->m[i].enlaces) {
            const Miembro_Sim &otro = s->m[(std::size_t)e.otro];
            std::vector<Id_Autor> suyos;
            for (const auto &[id2, e2] : otro.enlaces)
                if (e2.otro != (int)i)
                    suyos.push_back(s->m[(std::size_t)e2.otro].id);
            Difusion_Miembros(id, &otro.id, suyos.data(), (int)suyos.size());
        }
    }
}

// Gives `a`'s id of the link, not `b`'s. Ids start at 1, which leaves 0 for "none".
static int Enlace_Entre(const Sala_Simulada *s, int a, int b)
{
    for (const auto &[id, e] : s->m[(std::size_t)a].enlaces)
        if (e.otro == b)
            return id;
    return 0;
}

static void Alta(Sala_Simulada *s, int i, int id)
{
    Activar(s, i);
    Difusion_Alta(id);
    if (Antiguo(s, i)) {
        // The earlier build says what it holds in a summary as the link comes up.
        static Entrada_Resumen e[MAX_AUTORES];
        // Room for a full summary of MAX_AUTORES entries. Trama_Resumen fills it while the
        // arguments of Enviar are evaluated, so it is complete before being read.
        static std::uint8_t area[CABECERA_TRAMA + 2 + MAX_AUTORES * (LONG_AUTOR + 8)];
        int n = Conciliacion_Resumen(e, MAX_AUTORES);
        Enviar(NULL, id, area, Trama_Resumen(e, n, area, sizeof area));
    }
}

static void Unir_Sin_Listas(Sala_Simulada *s, int a, int b)
{
    if (a == b || Enlace_Entre(s, a, b) != 0)
        return;
    int la = s->siguiente_enlace++, lb = s->siguiente_enlace++;
    // Both ends exist before either is announced: Alta may send at once, and Enviar takes the
    // other end's id from here.
    s->m[(std::size_t)a].enlaces[la] = {b, lb, {}, s->ahora, 0};
    s->m[(std::size_t)b].enlaces[lb] = {a, la, {}, s->ahora, 0};
    Alta(s, a, la);
    Alta(s, b, lb);
}

static void Cortar_Sin_Listas(Sala_Simulada *s, int a, int b)
{
    int la = Enlace_Entre(s, a, b);
    if (la == 0)
        return;
    // Frames still in the queue are left there. Ids are not reused, so Entregar does not find the
    // link and discards them instead of handing them to a later link between the same two.
    int lb = s->m[(std::size_t)a].enlaces[la].id_otro;
    for (auto [i, id] : {std::pair{a, la}, std::pair{b, lb}}) {
        Activar(s, i);
        // Told while the end still exists, so a callback about this link can find it; the reader
        // is released before its entry goes.
        Difusion_Baja(id);
        Tramas_Liberar(&s->m[(std::size_t)i].enlaces[id].lector);
        s->m[(std::size_t)i].enlaces.erase(id);
    }
}

void Simulacion_Unir(Sala_Simulada *s, int a, int b)
{
    Unir_Sin_Listas(s, a, b);
    // Only marked here: after several changes in a row, one refresh at the next Simulacion_Correr
    // or Simulacion_Decir is enough.
    s->listas_viejas = true;
}

void Simulacion_Cortar(Sala_Simulada *s, int a, int b)
{
    Cortar_Sin_Listas(s, a, b);
    s->listas_viejas = true;
}

Sala_Simulada *Simulacion_Nueva(const Opciones_Sala_Simulada &o)
{
    // The callbacks must be in place before the first member is created, since Estado_Nuevo
    // already calls the module.
    Difusion_Salida(&salida);
    Sala_Simulada *s = new Sala_Simulada();
    s->o = o;
    s->m.resize((std::size_t)o.miembros);
    for (int i = 0; i < o.miembros; i++) {
        s->m[(std::size_t)i].nick = "m" + std::to_string(i);
        Estado_Nuevo(s, i, Id_De(i, 0));
    }
    // One draw per pair, seeded, so a run can be repeated. `u` is in [0, 1): 0 breaks no pair and
    // 1 breaks them all; with 10 members (45 pairs) and 0.2, about 9 are broken.
    std::mt19937 azar(o.semilla);
    std::uniform_real_distribution<double> u(0, 1);
    for (int a = 0; a < o.miembros; a++)
        for (int b = a + 1; b < o.miembros; b++)
            if (u(azar) < o.rotos)
                s->rotos.insert({a, b});
    return s;
}

void Simulacion_Liberar(Sala_Simulada *s)
{
    for (Miembro_Sim &m : s->m) {
        for (auto &[id, e] : m.enlaces)
            Tramas_Liberar(&e.lector);
        Soltar_Estado(m);
    }
    delete s;
    // The modules are left with empty states outside the sets, which the next Activar frees. Until
    // then the callbacks have no room to work on.
    actual = NULL;
}

static bool Roto(const Sala_Simulada *s, int a, int b) { return s->rotos.count({std::min(a, b), std::max(a, b)}) > 0; }

void Simulacion_Formar(Sala_Simulada *s)
{
    for (int a = 0; a < s->o.miembros; a++)
        for (int b = a + 1; b < s->o.miembros; b++)
            if (!Roto(s, a, b))
                Unir_Sin_Listas(s, a, b);
    Actualizar_Listas(s);
    // Three simulated seconds, 30 periodic steps, for the traffic of the new links. It stays in
    // the counts unless Simulacion_Poner_A_Cero follows.
    Simulacion_Correr(s, 3000000);
}

void Simulacion_Reiniciar(Sala_Simulada *s, int i, int vacio)
{
    // Copied first, because cutting erases from the map being walked.
    std::vector<int> otros;
    for (const auto &[id, e] : s->m[(std::size_t)i].enlaces)
        otros.push_back(e.otro);
    for (int b : otros)
        Cortar_Sin_Listas(s, i, b);
    Miembro_Sim &m = s->m[(std::size_t)i];
    if (vacio) {
        // A copy with nothing kept: a new author id, and every line is new to it again.
        Soltar_Estado(m);
        // Otherwise lines arriving again at the empty copy would count as repeated. Until they do,
        // Simulacion_Faltan counts them as lacking here.
        m.mostradas.clear();
        Estado_Nuevo(s, i, Id_De(i, ++s->generacion));
    } else {
        // What it held stays (the store); what it knew of its links goes.
        Soltar_Difusion(m);
        // Takes a fresh empty state out of the module, as Estado_Nuevo does. `mostradas` is kept
        // in this branch, so a line shown again after the restart does count as repeated.
        Difusion_Estado *antes = Difusion_Cambiar(NULL);
        m.dif = Difusion_Cambiar(antes);
        estados_d.insert(m.dif);
        Activar(s, i);
        Difusion_Lista();
    }
    // Back, it links with every member its pairs allow, as discovery finds them.
    for (int b = 0; b < s->o.miembros; b++)
        if (b != i && !Roto(s, i, b))
            Unir_Sin_Listas(s, i, b);
    Actualizar_Listas(s);
}

void Simulacion_Decir(Sala_Simulada *s, int i, const std::string &texto)
{
    // The spreading of the line should start from the current links, not from lists given before
    // they changed.
    if (s->listas_viejas)
        Actualizar_Listas(s);
    Activar(s, i);
    Linea_Trama l;
    Conciliacion_Linea_Propia(s->m[(std::size_t)i].nick.c_str(), texto.c_str(), T0_SIMULADO + s->ahora, &l);
    // The speaker has its own line already, so Simulacion_Faltan waits for the others alone.
    s->m[(std::size_t)i].mostradas[Clave(&l)]++;
    s->dichas[Clave(&l)] = {s->ahora, s->ahora};
    Difusion_Propia(&l);
}

namespace {
// Carries the receiving link's id through the reader's untyped pointer to Al_Leer.
struct Lectura_Sim {
    int enlace;
};
}  // namespace

static int Al_Leer(void *datos, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo)
{
    Lectura_Sim *l = (Lectura_Sim *)datos;
    if (Antiguo(actual, activo) && Solo_Nuevos(tipo))
        return 0;  // skipped, as the earlier build does with a type it does not know
    return Difusion_Trama(l->enlace, tipo, carga, largo);
}

// Cuts the links queued for dropping, including those queued while it cuts. If both ends ask, the
// second request finds no link and is skipped, so `caidos` counts links and not requests. Cutting
// changes the active member: callers must activate again before using the modules.
static void Soltar_Pendientes(Sala_Simulada *s)
{
    while (!s->por_soltar.empty()) {
        auto [i, id] = s->por_soltar.back();
        s->por_soltar.pop_back();
        auto e = s->m[(std::size_t)i].enlaces.find(id);
        if (e == s->m[(std::size_t)i].enlaces.end())
            continue;
        s->caidos++;
        Cortar_Sin_Listas(s, i, e->second.otro);
        s->listas_viejas = true;
    }
}

static void Entregar(Sala_Simulada *s, const Entrega &t)
{
    auto &enlaces_de = s->m[(std::size_t)t.de].enlaces;
    auto de = enlaces_de.find(t.enlace_de);
    // The sender's count goes down even if the receiving end has gone; the minimum keeps the
    // unsigned value from wrapping.
    if (de != enlaces_de.end())
        de->second.en_vuelo -= std::min(de->second.en_vuelo, t.bytes.size());
    auto a = s->m[(std::size_t)t.a].enlaces.find(t.enlace_a);
    if (a == s->m[(std::size_t)t.a].enlaces.end())
        return;  // the link went meanwhile
    Activar(s, t.a);
    Lectura_Sim l = {t.enlace_a};
    if (Tramas_Alimentar(&a->second.lector, t.bytes.data(), t.bytes.size(), Al_Leer, &l) != 0)
        s->por_soltar.push_back({t.a, t.enlace_a});
    Soltar_Pendientes(s);
}

// Advances the clock by `us`, jumping from event to event. From 0, 250000 runs steps at 100000 and
// 200000, then leaves the clock at 250000 with the next step due at 300000. Lists are refreshed on
// entry; a link dropped during the run leaves them old until the next call.
void Simulacion_Correr(Sala_Simulada *s, std::int64_t us)
{
    std::int64_t fin = s->ahora + us;
    if (s->listas_viejas)
        Actualizar_Listas(s);
    for (;;) {
        // With nothing queued, a time past the end lets both tests below work unchanged.
        std::int64_t siguiente = s->cola.empty() ? fin + 1 : s->cola.top().cuando;
        // At equal times the periodic step goes before the delivery.
        if (s->proximo_paso <= siguiente && s->proximo_paso <= fin) {
            s->ahora = s->proximo_paso;
            s->proximo_paso += PASO_SIMULADO_US;
            for (std::size_t i = 0; i < s->m.size(); i++) {
                Activar(s, (int)i);
                Difusion_Paso();
                Soltar_Pendientes(s);
            }
            continue;
        }
        if (siguiente > fin)
            break;
        // Copied before the pop: delivering may push new frames, and a reference into the queue
        // would not survive that.
        Entrega t = s->cola.top();
        s->cola.pop();
        s->ahora = t.cuando;
        Entregar(s, t);
    }
    s->ahora = fin;
}

int Simulacion_Faltan(const Sala_Simulada *s)
{
    // Counts line and member pairs: one member without two lines gives 2.
    int faltan = 0;
    for (const auto &[clave, d] : s->dichas)
        for (const Miembro_Sim &m : s->m)
            faltan += m.mostradas.count(clave) == 0;
    return faltan;
}

int Simulacion_Repetidas(const Sala_Simulada *s)
{
    int repetidas = 0;
    for (const Miembro_Sim &m : s->m)
        for (const auto &[clave, n] : m.mostradas)
            repetidas += n > 1;
    return repetidas;
}

int Simulacion_Esperar_Todas(Sala_Simulada *s, std::int64_t max_us)
{
    // Looks every 10 ms of simulated time, so the clock stops soon after the last arrival. The
    // limit is rounded up to whole slices: 25000 may run to 30000.
    for (std::int64_t hecho = 0; hecho < max_us; hecho += 10000) {
        if (Simulacion_Faltan(s) == 0)
            return 1;
        Simulacion_Correr(s, 10000);
    }
    return Simulacion_Faltan(s) == 0;
}

// A live view: the counts change as the simulation runs, and the reference ends with
// Simulacion_Liberar.
const std::map<std::uint8_t, Cuenta_Tramas> &Simulacion_Cuentas(const Sala_Simulada *s) { return s->cuentas; }

void Simulacion_Poner_A_Cero(Sala_Simulada *s)
{
    s->cuentas.clear();
    // Lines said before this moment leave the arrival times, but Simulacion_Faltan and
    // Simulacion_Repetidas still include them.
    s->cero = s->ahora;
}

// Bytes are counted on sending, so frames lost with a cut link are included.
std::uint64_t Simulacion_Bytes(const Sala_Simulada *s)
{
    std::uint64_t total = 0;
    for (const auto &[tipo, c] : s->cuentas)
        total += c.bytes;
    return total;
}

std::int64_t Simulacion_Maximo_Llegada(const Sala_Simulada *s)
{
    std::int64_t maximo = 0;
    for (const auto &[clave, d] : s->dichas)
        if (d.dicha >= s->cero)
            maximo = std::max(maximo, d.ultima_llegada - d.dicha);
    return maximo;
}

// Averages each line's last arrival, not every arrival: lines completed in 30000 and 50000 give
// 40000. With no line to measure it gives 0.
double Simulacion_Media_Llegada(const Sala_Simulada *s)
{
    double suma = 0;
    int n = 0;
    for (const auto &[clave, d] : s->dichas)
        if (d.dicha >= s->cero) {
            suma += (double)(d.ultima_llegada - d.dicha);
            n++;
        }
    return n > 0 ? suma / n : 0;
}

std::int64_t Simulacion_Ahora(const Sala_Simulada *s) { return s->ahora; }

// Links dropped at the request of the module or after a failed read; those cut by
// Simulacion_Cortar or a restart are not among them.
int Simulacion_Links_Caidos(const Sala_Simulada *s) { return s->caidos; }

std::size_t Simulacion_Largo_Linea(const Sala_Simulada *s, int i, const std::string &texto)
{
    Linea_Trama l = Linea_De(s->m[(std::size_t)i].id, 1, 0, texto.c_str());
    // Linea_De writes a fixed nick; the member's own replaces it so that the frame has the length
    // its lines would have.
    g_strlcpy(l.nick, s->m[(std::size_t)i].nick.c_str(), sizeof l.nick);
    std::uint8_t area[CABECERA_TRAMA + 64 + MAX_NICK_TRAMA + MAX_TEXTO_TRAMA];
    return Trama_Linea(&l, area, sizeof area);
}
