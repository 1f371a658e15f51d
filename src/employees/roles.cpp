#include "employees/roles.h"

#include "core/util/errors.h"

namespace kelvory::roles {

namespace {

// The catalogue. Every text exists in the seven interface languages.
constexpr std::string_view CATALOGUE = R"JSON({
"roles": [
 {"key": "assistant", "face": "tavi", "icon": "chat", "mode": "core", "always": true, "tools": null, "requires": [],
  "title": {"ru": "Ассистент по коммуникациям", "en": "Communications Assistant", "pt": "Assistente de comunicações", "es": "Asistente de comunicaciones", "fr": "Assistant de communication", "de": "Kommunikationsassistent", "el": "Βοηθός επικοινωνίας"},
  "one_liner": {"ru": "Читает ваши чаты, собирает дайджест, готовит черновики ответов и ведёт список задач.", "en": "Reads your chats, builds the digest, drafts replies and keeps your task list.", "pt": "Lê seus chats, monta o resumo, redige respostas e mantém sua lista de tarefas.", "es": "Lee tus chats, prepara el resumen, redacta respuestas y lleva tu lista de tareas.", "fr": "Lit vos conversations, prépare le résumé, rédige les réponses et tient votre liste de tâches.", "de": "Liest Ihre Chats, erstellt die Zusammenfassung, entwirft Antworten und führt Ihre Aufgabenliste.", "el": "Διαβάζει τις συνομιλίες σας, φτιάχνει τη σύνοψη, συντάσσει απαντήσεις και κρατά τη λίστα εργασιών σας."},
  "kpi": {"ru": "дайджесты · черновики · задачи под контролем", "en": "digests · drafts · tasks tracked", "pt": "resumos · rascunhos · tarefas acompanhadas", "es": "resúmenes · borradores · tareas seguidas", "fr": "résumés · brouillons · tâches suivies", "de": "Zusammenfassungen · Entwürfe · verfolgte Aufgaben", "el": "συνόψεις · προσχέδια · εργασίες υπό έλεγχο"},
  "quick": []},
 {"key": "expert", "face": "theo", "icon": "wiki", "mode": "core", "default_hired": true, "tools": ["known_problems", "poc_card"], "requires": [],
  "title": {"ru": "Эксперт по продукту", "en": "Product Expert", "pt": "Especialista de produto", "es": "Experto de producto", "fr": "Expert produit", "de": "Produktexperte", "el": "Ειδικός προϊόντος"},
  "one_liner": {"ru": "Разбирает жалобы: сверяет с базой известных проблем и заявкой проекта, даёт задокументированное решение.", "en": "Handles complaints: checks the known-problem base and the project submission, gives the documented fix.", "pt": "Trata reclamações: consulta a base de problemas conhecidos e a ficha do projeto e indica a solução documentada.", "es": "Atiende quejas: revisa la base de problemas conocidos y la ficha del proyecto y da la solución documentada.", "fr": "Traite les réclamations : consulte la base des problèmes connus et la fiche du projet, donne la solution documentée.", "de": "Bearbeitet Beschwerden: prüft die Datenbank bekannter Probleme und die Projekteinreichung und nennt die dokumentierte Lösung.", "el": "Χειρίζεται παράπονα: ελέγχει τη βάση γνωστών προβλημάτων και την αίτηση του έργου και δίνει την τεκμηριωμένη λύση."},
  "kpi": {"ru": "жалобы разобраны · известные проблемы найдены", "en": "complaints handled · known problems matched", "pt": "reclamações tratadas · problemas conhecidos identificados", "es": "quejas atendidas · problemas conocidos identificados", "fr": "réclamations traitées · problèmes connus identifiés", "de": "bearbeitete Beschwerden · erkannte bekannte Probleme", "el": "παράπονα που χειρίστηκε · γνωστά προβλήματα που εντοπίστηκαν"},
  "fits": {"ru": "вам приносят технические жалобы на плеер, установку, CMS или детекцию", "en": "people bring you technical complaints about the player, installation, CMS or detection", "pt": "as pessoas trazem a você reclamações técnicas sobre o player, a instalação, o CMS ou a detecção", "es": "te llegan quejas técnicas sobre el reproductor, la instalación, el CMS o la detección", "fr": "on vous remonte des réclamations techniques sur le lecteur, l'installation, le CMS ou la détection", "de": "man Ihnen technische Beschwerden zu Player, Installation, CMS oder Erkennung bringt", "el": "σας φέρνουν τεχνικά παράπονα για τον player, την εγκατάσταση, το CMS ή την ανίχνευση"},
  "quick": [
   {"key": "complaint",
    "label": {"ru": "Разобрать жалобу", "en": "Break down a complaint", "pt": "Analisar uma reclamação", "es": "Analizar una queja", "fr": "Analyser une réclamation", "de": "Beschwerde analysieren", "el": "Ανάλυση παραπόνου"},
    "prompt": {"ru": "Найди технические жалобы партнёров за последнюю неделю и разбери каждую: известная проблема или новая, масштаб проекта по заявке, что ответить.", "en": "Find partner technical complaints in the past week and break each one down: known problem or new, project scale from the submission, what to reply.", "pt": "Encontre as reclamações técnicas de parceiros da última semana e analise cada uma: problema conhecido ou novo, escala do projeto pela ficha, o que responder.", "es": "Busca las quejas técnicas de socios de la última semana y analiza cada una: problema conocido o nuevo, escala del proyecto según la ficha, qué responder.", "fr": "Trouve les réclamations techniques des partenaires de la semaine passée et analyse chacune : problème connu ou nouveau, ampleur du projet selon la fiche, quoi répondre.", "de": "Finde die technischen Beschwerden von Partnern der letzten Woche und analysiere jede: bekanntes oder neues Problem, Projektumfang laut Einreichung, was zu antworten ist.", "el": "Βρες τα τεχνικά παράπονα συνεργατών της τελευταίας εβδομάδας και ανάλυσε το καθένα: γνωστό ή νέο πρόβλημα, κλίμακα του έργου από την αίτηση, τι να απαντήσουμε."}}]},
 {"key": "support", "face": "ada", "icon": "support", "mode": "core", "tools": ["support_tickets"], "requires": ["support"],
  "title": {"ru": "Специалист по саппорту", "en": "Support Specialist", "pt": "Especialista de suporte", "es": "Especialista de soporte", "fr": "Spécialiste support", "de": "Support-Spezialist", "el": "Ειδικός υποστήριξης"},
  "one_liner": {"ru": "Следит за очередью Zendesk: что протухло, что никто не взял, какие тикеты есть у собеседника.", "en": "Keeps the Zendesk queue: what went stale, what nobody picked up, which tickets a chat partner has.", "pt": "Cuida da fila do Zendesk: o que ficou parado, o que ninguém pegou, quais tickets um interlocutor tem.", "es": "Vigila la cola de Zendesk: qué se quedó parado, qué no ha cogido nadie, qué tickets tiene un interlocutor.", "fr": "Surveille la file Zendesk : ce qui stagne, ce que personne n'a pris, quels tickets a un interlocuteur.", "de": "Hält die Zendesk-Warteschlange im Blick: was liegen geblieben ist, was niemand übernommen hat, welche Tickets ein Gesprächspartner hat.", "el": "Παρακολουθεί την ουρά του Zendesk: τι έμεινε στάσιμο, τι δεν ανέλαβε κανείς, ποια αιτήματα έχει ένας συνομιλητής."},
  "kpi": {"ru": "тикеты разобраны · зависшие найдены", "en": "tickets triaged · stale ones found", "pt": "tickets triados · parados encontrados", "es": "tickets clasificados · parados encontrados", "fr": "tickets triés · tickets en souffrance trouvés", "de": "sortierte Tickets · liegen gebliebene gefunden", "el": "αιτήματα ταξινομημένα · στάσιμα εντοπισμένα"},
  "fits": {"ru": "вы отвечаете за очередь саппорта и хотите видеть, что в ней застряло", "en": "you answer for the support queue and need to see what is stuck in it", "pt": "você responde pela fila de suporte e precisa ver o que está travado nela", "es": "respondes de la cola de soporte y necesitas ver qué está atascado en ella", "fr": "vous répondez de la file du support et devez voir ce qui y est bloqué", "de": "Sie für die Support-Warteschlange verantwortlich sind und sehen müssen, was darin feststeckt", "el": "είστε υπεύθυνοι για την ουρά υποστήριξης και θέλετε να βλέπετε τι έχει κολλήσει"},
  "quick": [
   {"key": "stale",
    "label": {"ru": "Что протухло", "en": "What went stale", "pt": "O que ficou parado", "es": "Qué se quedó parado", "fr": "Ce qui stagne", "de": "Was liegen geblieben ist", "el": "Τι έμεινε στάσιμο"},
    "prompt": {"ru": "Покажи зависшие тикеты саппорта: без движения больше 30 дней и не взятые «new». Сгруппируй по серьёзности и скажи, на ком они.", "en": "Show the stale support tickets: no activity for over 30 days and untouched «new» ones. Group by severity and say who owns them.", "pt": "Mostre os tickets de suporte parados: sem atividade há mais de 30 dias e os «new» não atendidos. Agrupe por gravidade e diga de quem são.", "es": "Muestra los tickets de soporte parados: sin actividad desde hace más de 30 días y los «new» sin tocar. Agrúpalos por gravedad y di de quién son.", "fr": "Montre les tickets support en souffrance : sans activité depuis plus de 30 jours et les «new» jamais pris. Regroupe par gravité et dis qui en est responsable.", "de": "Zeige die liegen gebliebenen Support-Tickets: seit über 30 Tagen ohne Aktivität und unberührte «new»-Tickets. Gruppiere nach Schwere und nenne die Verantwortlichen.", "el": "Δείξε τα στάσιμα αιτήματα υποστήριξης: χωρίς κίνηση πάνω από 30 ημέρες και τα ανέγγιχτα «new». Ομαδοποίησε κατά σοβαρότητα και πες ποιος τα έχει."}},
   {"key": "unassigned",
    "label": {"ru": "Тикеты без исполнителя", "en": "Unassigned tickets", "pt": "Tickets sem responsável", "es": "Tickets sin asignar", "fr": "Tickets non assignés", "de": "Nicht zugewiesene Tickets", "el": "Αιτήματα χωρίς ανάθεση"},
    "prompt": {"ru": "Найди открытые тикеты без исполнителя и скажи, какие из них старше недели.", "en": "Find open tickets with no assignee and say which of them are older than a week.", "pt": "Encontre os tickets abertos sem responsável e diga quais têm mais de uma semana.", "es": "Busca los tickets abiertos sin asignar y di cuáles tienen más de una semana.", "fr": "Trouve les tickets ouverts sans responsable et dis lesquels ont plus d'une semaine.", "de": "Finde offene Tickets ohne Bearbeiter und sage, welche davon älter als eine Woche sind.", "el": "Βρες τα ανοιχτά αιτήματα χωρίς υπεύθυνο και πες ποια είναι παλαιότερα από μία εβδομάδα."}}]},
 {"key": "analyst", "face": "sana", "icon": "velto", "mode": "delegate", "tools": ["velto_query", "velto_ask"], "requires": ["velto"], "model_env": "BREVANT_EMPLOYEE_MODEL",
  "title": {"ru": "Аналитик данных", "en": "Data Analyst", "pt": "Analista de dados", "es": "Analista de datos", "fr": "Analyste de données", "de": "Datenanalyst", "el": "Αναλυτής δεδομένων"},
  "one_liner": {"ru": "Отвечает по базе продукта: платформы, устройства, подписки, трафик — с графиками.", "en": "Answers from the product database: platforms, devices, subscriptions, traffic — with charts.", "pt": "Responde a partir da base do produto: plataformas, dispositivos, assinaturas, tráfego — com gráficos.", "es": "Responde desde la base del producto: plataformas, dispositivos, suscripciones, tráfico — con gráficos.", "fr": "Répond à partir de la base produit : plateformes, appareils, abonnements, trafic — avec des graphiques.", "de": "Antwortet aus der Produktdatenbank: Plattformen, Geräte, Abonnements, Traffic — mit Diagrammen.", "el": "Απαντά από τη βάση του προϊόντος: πλατφόρμες, συσκευές, συνδρομές, επισκεψιμότητα — με γραφήματα."},
  "kpi": {"ru": "вопросы · графики · охват платформ", "en": "questions · charts · platforms covered", "pt": "perguntas · gráficos · plataformas cobertas", "es": "preguntas · gráficos · plataformas cubiertas", "fr": "questions · graphiques · plateformes couvertes", "de": "Fragen · Diagramme · abgedeckte Plattformen", "el": "ερωτήσεις · γραφήματα · πλατφόρμες που καλύφθηκαν"},
  "fits": {"ru": "вам регулярно нужны цифры по клиентам и устройствам и вы ищете их вручную", "en": "you regularly need numbers on clients and devices and go looking for them by hand", "pt": "você precisa com frequência de números sobre clientes e dispositivos e os procura à mão", "es": "necesitas a menudo cifras de clientes y dispositivos y las buscas a mano", "fr": "vous avez régulièrement besoin de chiffres sur les clients et les appareils et les cherchez à la main", "de": "Sie regelmäßig Zahlen zu Kunden und Geräten brauchen und sie von Hand suchen", "el": "χρειάζεστε τακτικά αριθμούς για πελάτες και συσκευές και τους ψάχνετε με το χέρι"},
  "quick": [
   {"key": "brief",
    "label": {"ru": "Обзор парка", "en": "Fleet overview", "pt": "Visão geral da frota", "es": "Resumen de la flota", "fr": "Vue d'ensemble du parc", "de": "Flottenüberblick", "el": "Επισκόπηση στόλου"},
    "prompt": {"ru": "Обзор парка: устройства, аномалии, что требует внимания сегодня.", "en": "Fleet overview: devices, anomalies, what needs attention today.", "pt": "Visão geral da frota: dispositivos, anomalias, o que precisa de atenção hoje.", "es": "Resumen de la flota: dispositivos, anomalías, qué requiere atención hoy.", "fr": "Vue d'ensemble du parc : appareils, anomalies, ce qui demande de l'attention aujourd'hui.", "de": "Flottenüberblick: Geräte, Auffälligkeiten, was heute Aufmerksamkeit braucht.", "el": "Επισκόπηση στόλου: συσκευές, ανωμαλίες, τι χρειάζεται προσοχή σήμερα."}},
   {"key": "renewals",
    "label": {"ru": "Продления", "en": "Renewals due", "pt": "Renovações próximas", "es": "Renovaciones próximas", "fr": "Renouvellements à venir", "de": "Fällige Verlängerungen", "el": "Επερχόμενες ανανεώσεις"},
    "prompt": {"ru": "У каких платформ скоро продление подписки и сколько у них устройств?", "en": "Which platforms have subscriptions coming up for renewal, and how many devices do they have?", "pt": "Quais plataformas têm assinaturas a renovar em breve e quantos dispositivos elas têm?", "es": "¿Qué plataformas tienen suscripciones próximas a renovarse y cuántos dispositivos tienen?", "fr": "Quelles plateformes ont des abonnements à renouveler bientôt, et combien d'appareils ont-elles ?", "de": "Welche Plattformen haben bald fällige Abonnementverlängerungen, und wie viele Geräte haben sie?", "el": "Ποιες πλατφόρμες έχουν συνδρομές που λήγουν σύντομα για ανανέωση και πόσες συσκευές έχουν;"}},
   {"key": "silent",
    "label": {"ru": "Замолчавшие устройства", "en": "Silent devices", "pt": "Dispositivos silenciosos", "es": "Dispositivos silenciosos", "fr": "Appareils silencieux", "de": "Verstummte Geräte", "el": "Σιωπηλές συσκευές"},
    "prompt": {"ru": "Чьи устройства замолчали за последнюю неделю?", "en": "Whose devices went silent over the past week?", "pt": "De quem são os dispositivos que ficaram em silêncio na última semana?", "es": "¿De quién son los dispositivos que se quedaron en silencio la última semana?", "fr": "À qui sont les appareils devenus silencieux la semaine passée ?", "de": "Wessen Geräte sind in der letzten Woche verstummt?", "el": "Ποιανού οι συσκευές σώπασαν την τελευταία εβδομάδα;"}}]}
],
"soon": [
 {"key": "meetings", "icon": "context",
  "title": {"ru": "Хранитель встреч", "en": "Meeting Keeper", "pt": "Guardião de reuniões", "es": "Guardián de reuniones", "fr": "Gardien des réunions", "de": "Meeting-Protokollant", "el": "Φύλακας συναντήσεων"},
  "one_liner": {"ru": "Записывает встречу, расшифровывает её и превращает договорённости в задачи.", "en": "Records the meeting, transcribes it and turns agreements into tasks.", "pt": "Grava a reunião, transcreve e transforma os acordos em tarefas.", "es": "Graba la reunión, la transcribe y convierte los acuerdos en tareas.", "fr": "Enregistre la réunion, la transcrit et transforme les accords en tâches.", "de": "Zeichnet das Meeting auf, transkribiert es und macht aus Absprachen Aufgaben.", "el": "Καταγράφει τη συνάντηση, τη μεταγράφει και μετατρέπει τις συμφωνίες σε εργασίες."},
  "blocked": {"ru": "появится, когда в приложении заработает запись встреч", "en": "arrives once meeting recording works in the app", "pt": "chega quando a gravação de reuniões funcionar no app", "es": "llegará cuando la grabación de reuniones funcione en la app", "fr": "arrivera quand l'enregistrement des réunions fonctionnera dans l'app", "de": "kommt, sobald die Meeting-Aufnahme in der App funktioniert", "el": "έρχεται μόλις λειτουργήσει η καταγραφή συναντήσεων στην εφαρμογή"}},
 {"key": "projects", "icon": "tasks",
  "title": {"ru": "Координатор проектов", "en": "Project Coordinator", "pt": "Coordenador de projetos", "es": "Coordinador de proyectos", "fr": "Coordinateur de projets", "de": "Projektkoordinator", "el": "Συντονιστής έργων"},
  "one_liner": {"ru": "Подтягивает тикеты по номеру и сверяет их статус с тем, что говорят в чате.", "en": "Pulls tickets by number and checks their status against what the chat says.", "pt": "Busca tickets pelo número e confere o status com o que o chat diz.", "es": "Trae tickets por número y contrasta su estado con lo que dice el chat.", "fr": "Récupère les tickets par numéro et compare leur statut à ce que dit la conversation.", "de": "Holt Tickets per Nummer und gleicht ihren Status mit dem Chat ab.", "el": "Φέρνει αιτήματα με βάση τον αριθμό και ελέγχει την κατάστασή τους σε σχέση με όσα λέει η συνομιλία."},
  "blocked": {"ru": "нужен доступ к Jira — решаем", "en": "requires Jira access — being sorted out", "pt": "requer acesso ao Jira — em andamento", "es": "requiere acceso a Jira — en curso", "fr": "nécessite un accès à Jira — en cours", "de": "braucht Jira-Zugang — wird geklärt", "el": "χρειάζεται πρόσβαση στο Jira — τακτοποιείται"}}
]
})JSON";

struct Data {
  std::vector<Role> roles;
  json soon;
  json texts_by_key;  // key -> the raw entry, for txt()
  std::set<std::string> delegated;
  std::map<std::string, std::vector<std::string>> core_tools;
};

const Data& data() {
  static const Data d = [] {
    Data d;
    json all = json::parse(CATALOGUE);
    d.texts_by_key = json::object();
    for (const auto& r : all["roles"]) {
      Role role;
      role.key = r["key"];
      role.face = r["face"];
      role.icon = r["icon"];
      role.mode = r["mode"];
      role.always = r.value("always", false);
      role.default_hired = r.value("default_hired", false);
      if (r["tools"].is_array()) role.tools = r["tools"].get<std::vector<std::string>>();
      role.requires_ = r["requires"].get<std::vector<std::string>>();
      role.model_env = r.value("model_env", "");
      role.texts = json::object();
      for (const char* f : {"title", "one_liner", "kpi", "fits"})
        if (r.contains(f)) role.texts[f] = r[f];
      for (const auto& q : r["quick"]) role.quick.push_back({q["key"], q["label"], q["prompt"]});
      d.texts_by_key[role.key] = role.texts;
      if (role.tools && !role.tools->empty()) {
        if (role.mode == MODE_DELEGATE) d.delegated.insert(role.tools->begin(), role.tools->end());
        else d.core_tools[role.key] = *role.tools;
      }
      d.roles.push_back(std::move(role));
    }
    d.soon = all["soon"];
    for (const auto& s : d.soon) d.texts_by_key[s["key"].get<std::string>()] = s;
    return d;
  }();
  return d;
}

// An entry counts as on when it is a map whose `on` is true or absent, or a true boolean.
bool entry_on(const json& e) {
  if (e.is_boolean()) return e.get<bool>();
  if (e.is_object()) {
    auto it = e.find("on");
    return it == e.end() || (it->is_boolean() && it->get<bool>());
  }
  return false;
}

const json* saved(const json& cfg, std::string_view key) {
  if (!cfg.is_object()) return nullptr;
  auto emp = cfg.find("employees");
  if (emp == cfg.end() || !emp->is_object()) return nullptr;
  auto it = emp->find(std::string(key));
  return it == emp->end() ? nullptr : &*it;
}

}  // namespace

const std::vector<Role>& ROLES() { return data().roles; }
const json& SOON() { return data().soon; }
const std::set<std::string>& DELEGATED_TOOLS() { return data().delegated; }
const std::map<std::string, std::vector<std::string>>& CORE_ROLE_TOOLS() { return data().core_tools; }

const Role* find(std::string_view key) {
  for (const auto& r : data().roles)
    if (r.key == key) return &r;
  return nullptr;
}

std::string txt(std::string_view field, std::string_view key, std::string_view lang) {
  const json& all = data().texts_by_key;
  auto e = all.find(std::string(key));
  if (e == all.end()) return "";
  auto f = e->find(std::string(field));
  if (f == e->end() || !f->is_object()) return "";
  for (std::string code : {std::string(lang), std::string("ru")}) {
    auto v = f->find(code);
    if (v != f->end() && v->is_string()) return v->get<std::string>();
  }
  return "";
}

std::set<std::string> hired(const json& cfg) {
  std::set<std::string> out;
  for (const auto& r : data().roles) {
    const json* s = saved(cfg, r.key);
    if (r.always) out.insert(r.key);
    else if (r.default_hired && (!s || entry_on(*s))) out.insert(r.key);
    else if (s && entry_on(*s)) out.insert(r.key);
  }
  return out;
}

std::optional<double> hired_at(const json& cfg, std::string_view key) {
  const json* s = saved(cfg, key);
  if (!s || !s->is_object()) return std::nullopt;
  auto at = s->find("at");
  if (at == s->end() || !at->is_number()) return std::nullopt;
  return at->get<double>();
}

std::vector<std::string> missing(std::string_view key, bool signed_in, const json& capabilities) {
  std::vector<std::string> out;
  const Role* r = find(key);
  if (!r) return out;
  for (const auto& req : r->requires_) {
    if (req == "ms") {
      if (!signed_in) out.push_back(req);
      continue;
    }
    bool ok = false;
    if (capabilities.is_object()) {
      auto it = capabilities.find(req);
      if (it != capabilities.end()) {
        if (it->is_boolean()) ok = it->get<bool>();
        else if (it->is_object()) ok = it->value("ok", json(false)).is_boolean() && it->value("ok", false);
      }
    }
    if (!ok) out.push_back(req);
  }
  return out;
}

std::set<std::string> active(const json& cfg, bool signed_in, const json& capabilities) {
  std::set<std::string> out;
  for (const auto& k : hired(cfg))
    if (missing(k, signed_in, capabilities).empty()) out.insert(k);
  return out;
}

}  // namespace kelvory::roles
