"""HTTP/2 served inside the service, for what nginx cannot be told to do: a
stream refused once part of its body has come (Behaviour mode "refuse_stream").

A server may refuse a stream it has not begun to process (RST_STREAM with
REFUSED_STREAM, as one does under load or while it shuts down); the client may
then send the request again on a fresh connection, and its body from the start.
The first stream the service sees in this mode is refused once REFUSAL_AFTER
bytes of its body have come; every later request is recorded and answered as
"respond" does (status and body, over HTTP/2).
"""

from __future__ import annotations


import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

if __package__:
    from .behaviour import REFUSAL_AFTER, Behaviour, Request
    from .loopback import Tracked
else:  # imported by its own name, as the end-to-end tests do
    from behaviour import REFUSAL_AFTER, Behaviour, Request
    from loopback import Tracked


def serve(service, tracked: Tracked, target: str, behaviour: Behaviour) -> None:
    """Serves the TLS connection of one tunnel to `target` over HTTP/2."""
    tls = service._handshake(tracked, service._h2_context, target, prefix="HTTP/2: ")
    if tls is None:
        return
    connection = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=False, header_encoding=None)
    )
    connection.initiate_connection()
    tls.sendall(connection.data_to_send())
    heads: dict[int, list[tuple[bytes, bytes]]] = {}
    bodies: dict[int, bytearray] = {}
    refused: set[int] = set()
    while True:
        data = tls.recv(256 * 1024)
        if not data:
            return
        try:
            events = connection.receive_data(data)
        except h2.exceptions.ProtocolError as error:
            service._log(f"HTTP/2: {error!r}")
            return
        answered = False
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                heads[event.stream_id] = list(event.headers)
                bodies[event.stream_id] = bytearray()
            elif isinstance(event, h2.events.DataReceived):
                connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if event.stream_id in refused:
                    continue
                body = bodies[event.stream_id]
                body += event.data
                if not service.refusals and len(body) >= REFUSAL_AFTER:
                    connection.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                    refused.add(event.stream_id)
                    service._note_refusal("REFUSED_STREAM", len(body))
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id not in refused:
                _record(service, target, heads[event.stream_id], bytes(bodies[event.stream_id]))
                _answer(connection, event.stream_id, behaviour)
                answered = True
        tls.sendall(connection.data_to_send())
        if answered:
            connection.close_connection()
            tls.sendall(connection.data_to_send())
            return


def _record(service, target: str, head: list[tuple[bytes, bytes]], body: bytes) -> None:
    pseudo = {name: value.decode("latin-1") for name, value in head if name.startswith(b":")}
    service._record(
        Request(
            method=pseudo.get(b":method", ""),
            path=pseudo.get(b":path", ""),
            protocol="HTTP/2.0",
            headers=[(n.decode("latin-1"), v.decode("latin-1")) for n, v in head if not n.startswith(b":")],
            body=body,
            connect_target=target,
        )
    )


def _answer(connection: h2.connection.H2Connection, stream_id: int, behaviour: Behaviour) -> None:
    headers = [(":status", str(behaviour.status)), ("content-length", str(len(behaviour.body)))]
    headers += [(name.lower(), value) for name, value in behaviour.headers]
    connection.send_headers(stream_id, headers, end_stream=not behaviour.body)
    # Bodies of the rows are small: within the client's first window.
    size = connection.max_outbound_frame_size
    for at in range(0, len(behaviour.body), size):
        piece = behaviour.body[at : at + size]
        connection.send_data(stream_id, piece, end_stream=at + size >= len(behaviour.body))
