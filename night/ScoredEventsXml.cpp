// The scored-events XML through libxml2 (see ScoredEventsXml.h).
#include "ScoredEventsXml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

namespace nvnight {

namespace {

// The text of the first child with this element name.
std::string ChildText(xmlNode *node, const char *name, bool *pFound)
{
    *pFound = false;
    // Looks at direct children only, and the first match wins. An empty element gives empty text
    // with *pFound true, which tells it apart from an absent one.
    for (xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char *>(c->name), name) != 0)
            continue;
        *pFound = true;
        // The content is an allocated copy that the caller must release with xmlFree, hence the
        // std::string made before that.
        xmlChar *content = xmlNodeGetContent(c);
        std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
        xmlFree(content);
        return text;
    }
    return std::string();
}

// Siblings are walked by the loop and only depth uses recursion, so a long list does not deepen
// the stack. A ScoredEvent is not searched for further ones inside it.
void CollectScoredEvents(xmlNode *node, std::vector<xmlNode *> &out)
{
    for (xmlNode *n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (std::strcmp(reinterpret_cast<const char *>(n->name), "ScoredEvent") == 0)
            out.push_back(n);
        else
            CollectScoredEvents(n->children, out);
    }
}

void ReadScoredEvents(const std::string &bytes, ScoredEventsRead *pRead)
{
    // No network, no entity substitution, no messages on stderr: the
    // document is data.
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        pRead->outcome = ScoredEventsRead::outOfMemory;
        return;
    }
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        // The error record belongs to the parser context, so its message and line are copied
        // before the context is freed.
        const xmlError *e = xmlCtxtGetLastError(ctxt);
        pRead->outcome = ScoredEventsRead::notXml;
        pRead->hasErrorText = e != nullptr && e->message != nullptr;
        if (pRead->hasErrorText)
            pRead->errorText = e->message;
        pRead->errorLine = e != nullptr ? e->line : 0;
        xmlFreeParserCtxt(ctxt);
        return;
    }
    xmlFreeParserCtxt(ctxt);
    // Frees the tree on both exits below. The context can go earlier, because the document does
    // not depend on it.
    struct DocGuard {
        xmlDocPtr d;
        ~DocGuard() { xmlFreeDoc(d); }
    } guard{doc};
    // Entities could read other files or grow without end when the text is
    // taken; a scored-events file declares none.
    if (xmlGetIntSubset(doc) != nullptr) {
        pRead->outcome = ScoredEventsRead::documentType;
        return;
    }
    std::vector<xmlNode *> events;
    // These pointers lead into the tree and are valid only while guard holds it.
    CollectScoredEvents(xmlDocGetRootElement(doc), events);
    pRead->events.reserve(events.size());
    for (xmlNode *event : events) {
        ScoredEventText e;
        bool found = false;
        e.line = xmlGetLineNo(event);
        // Presence is kept only for Start and Duration; a missing type or concept reads as empty
        // text.
        e.type = ChildText(event, "EventType", &found);
        e.eventConcept = ChildText(event, "EventConcept", &found);
        e.start = ChildText(event, "Start", &e.hasStart);
        e.duration = ChildText(event, "Duration", &e.hasDuration);
        pRead->events.push_back(std::move(e));
    }
}

} // namespace

} // namespace nvnight

// C linkage keeps the symbol name unmangled, so it can be looked up by that name once the library
// is loaded.
extern "C" __attribute__((visibility("default"))) void NvNightReadScoredEvents(const std::string *bytes,
                                                                               nvnight::ScoredEventsRead *pRead)
{
    *pRead = nvnight::ScoredEventsRead();
    nvnight::ReadScoredEvents(*bytes, pRead);
}
