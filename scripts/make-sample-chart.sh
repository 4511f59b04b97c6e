#!/usr/bin/env bash
# Builds the image registry chart of the sample package,
# package/data/chart/harbor-helm-1.3.6.chart: a small but real Helm chart whose
# values match package/data/yaml/harbor.yml. The archive is committed; run this
# again after changing the chart below. The output is byte-for-byte repeatable.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$repo/package/data/chart/harbor-helm-1.3.6.chart}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chart=$work/harbor
mkdir -p "$chart/templates"

cat >"$chart/Chart.yaml" <<'EOF'
apiVersion: v1
name: harbor
version: 1.3.6
appVersion: 1.3.6
description: Image registry of the tavira platform (sample chart)
EOF

cat >"$chart/values.yaml" <<'EOF'
expose:
  # nodePort or ingress
  type: nodePort
  tls:
    enabled: true
    # a Secret with tls.crt and tls.key; empty: a self-signed one for commonName
    secretName: ""
    commonName: ""
  ingress:
    hosts:
      core: registry.orvex.example
  nodePort:
    name: harbor
    ports:
      http:
        port: 80
        nodePort: 30080
      https:
        port: 443
        nodePort: 30443
      notary:
        port: 4443
        nodePort: 30043
externalURL: https://registry.orvex.example
harborAdminPassword: ""
persistence:
  enabled: true
  persistentVolumeClaim:
    registry:
      storageClass: ""
      size: 10Gi
core:
  image:
    repository: registry.orvex.example/library/harbor-core
    tag: v1.10.6
registry:
  image:
    repository: registry.orvex.example/library/registry
    tag: v2.7.1
EOF

cat >"$chart/templates/_helpers.tpl" <<'EOF'
{{- define "harbor.labels" -}}
app: harbor
release: {{ .Release.Name }}
chart: {{ .Chart.Name }}-{{ .Chart.Version }}
{{- end -}}

{{- define "harbor.tlsSecret" -}}
{{- default (printf "%s-tls" .Release.Name) .Values.expose.tls.secretName -}}
{{- end -}}
EOF

cat >"$chart/templates/secret.yaml" <<'EOF'
apiVersion: v1
kind: Secret
metadata:
  name: {{ .Release.Name }}-core
  labels:
{{ include "harbor.labels" . | indent 4 }}
type: Opaque
data:
  HARBOR_ADMIN_PASSWORD: {{ required "harborAdminPassword is required" .Values.harborAdminPassword | b64enc | quote }}
{{- if and .Values.expose.tls.enabled (not .Values.expose.tls.secretName) }}
{{- $cert := genSelfSignedCert (default "harbor" .Values.expose.tls.commonName) nil nil 3650 }}
---
apiVersion: v1
kind: Secret
metadata:
  name: {{ include "harbor.tlsSecret" . }}
  labels:
{{ include "harbor.labels" . | indent 4 }}
type: kubernetes.io/tls
data:
  tls.crt: {{ $cert.Cert | b64enc | quote }}
  tls.key: {{ $cert.Key | b64enc | quote }}
{{- end }}
EOF

cat >"$chart/templates/core.yaml" <<'EOF'
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}-core
  labels:
{{ include "harbor.labels" . | indent 4 }}
    component: core
spec:
  replicas: 1
  selector:
    matchLabels:
      release: {{ .Release.Name }}
      component: core
  template:
    metadata:
      labels:
{{ include "harbor.labels" . | indent 8 }}
        component: core
    spec:
      containers:
        - name: core
          image: "{{ .Values.core.image.repository }}:{{ .Values.core.image.tag }}"
          ports:
            - name: http
              containerPort: 8080
          env:
            - name: EXT_ENDPOINT
              value: {{ .Values.externalURL | quote }}
            - name: HARBOR_ADMIN_PASSWORD
              valueFrom:
                secretKeyRef:
                  name: {{ .Release.Name }}-core
                  key: HARBOR_ADMIN_PASSWORD
        - name: registry
          image: "{{ .Values.registry.image.repository }}:{{ .Values.registry.image.tag }}"
          ports:
            - name: registry
              containerPort: 5000
          volumeMounts:
            - name: registry-data
              mountPath: /storage
      volumes:
        - name: registry-data
{{- if .Values.persistence.enabled }}
          persistentVolumeClaim:
            claimName: {{ .Release.Name }}-registry
{{- else }}
          emptyDir: {}
{{- end }}
EOF

cat >"$chart/templates/registry-pvc.yaml" <<'EOF'
{{- if .Values.persistence.enabled }}
{{- $pvc := .Values.persistence.persistentVolumeClaim.registry }}
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: {{ .Release.Name }}-registry
  labels:
{{ include "harbor.labels" . | indent 4 }}
spec:
  accessModes: ["ReadWriteOnce"]
{{- if $pvc.storageClass }}
  storageClassName: {{ $pvc.storageClass | quote }}
{{- end }}
  resources:
    requests:
      storage: {{ $pvc.size | quote }}
{{- end }}
EOF

cat >"$chart/templates/service.yaml" <<'EOF'
{{- $np := .Values.expose.nodePort }}
apiVersion: v1
kind: Service
metadata:
  name: {{ if eq .Values.expose.type "nodePort" }}{{ $np.name }}{{ else }}{{ .Release.Name }}-core{{ end }}
  labels:
{{ include "harbor.labels" . | indent 4 }}
spec:
{{- if eq .Values.expose.type "nodePort" }}
  type: NodePort
  ports:
    - name: http
      port: {{ $np.ports.http.port }}
      targetPort: http
      nodePort: {{ $np.ports.http.nodePort }}
    - name: https
      port: {{ $np.ports.https.port }}
      targetPort: http
      nodePort: {{ $np.ports.https.nodePort }}
    - name: notary
      port: {{ $np.ports.notary.port }}
      targetPort: http
      nodePort: {{ $np.ports.notary.nodePort }}
{{- else }}
  ports:
    - name: http
      port: 80
      targetPort: http
{{- end }}
  selector:
    release: {{ .Release.Name }}
    component: core
EOF

cat >"$chart/templates/ingress.yaml" <<'EOF'
{{- if eq .Values.expose.type "ingress" }}
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata:
  name: {{ .Release.Name }}-ingress
  labels:
{{ include "harbor.labels" . | indent 4 }}
spec:
{{- if .Values.expose.tls.enabled }}
  tls:
    - secretName: {{ include "harbor.tlsSecret" . }}
      hosts:
        - {{ .Values.expose.ingress.hosts.core | quote }}
{{- end }}
  rules:
    - host: {{ .Values.expose.ingress.hosts.core | quote }}
      http:
        paths:
          - path: /
            pathType: Prefix
            backend:
              service:
                name: {{ .Release.Name }}-core
                port:
                  name: http
{{- end }}
EOF

cat >"$chart/templates/NOTES.txt" <<'EOF'
The image registry is installed; it answers at {{ .Values.externalURL }}.
EOF

mkdir -p "$(dirname "$out")"
tar --sort=name --mtime='2022-01-06 00:00:00Z' --owner=0 --group=0 --numeric-owner \
  --mode='u=rwX,go=rX' -C "$work" -cf - harbor | gzip -9n >"$out.tmp"
mv "$out.tmp" "$out"
echo "wrote $out"
